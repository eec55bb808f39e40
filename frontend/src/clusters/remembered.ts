// Remembered passwords as the page sees them: never the password, only where the program keeps
// one (for the run, on this computer) for an account, by the key the program keeps it under. A
// record that leaves a password field empty where one is remembered is sent with the marker that
// asks the program to fill it in (`markStored`, applied to every call in api.ts).
import { reactive, ref } from 'vue';
// (api.ts marks every call's arguments with markStored below: the two modules use each other only
// at call time)
import { api, type Cluster, type PasswordKeeping, type PasswordRef, type ServerConfig } from '@/api';
import { errorText } from '@/helpers';

export type Kept = '' | 'run' | 'computer';
export type PasswordKind = PasswordRef['kind'];

const port = (p: unknown) => {
  const n = typeof p === 'number' ? p : Number(p);
  return Number.isInteger(n) && n > 0 && n <= 65535 ? n : 22;
};

/** The account a record logs in to, its hop included, as the program names it. */
export function accountOf(
  s: Pick<ServerConfig, 'type' | 'publicIP' | 'privateIP' | 'sshPort' | 'sshUser' | 'jumpHost'>,
): string {
  if (s.type === 'hub' && s.jumpHost) {
    const j = s.jumpHost;
    return `${s.sshUser}@${s.privateIP}:${port(s.sshPort)} via ${j.sshUser}@${j.publicIP}:${port(j.sshPort)}`;
  }
  return `${s.sshUser}@${s.publicIP || s.privateIP}:${port(s.sshPort)}`;
}

export const keyOf = (kind: PasswordKind, s: ServerConfig) => `${kind} ${accountOf(s)}`;

/** What the page knows: whether "on this computer" is offered, and where each password is kept. */
export const remembered = reactive({
  keeping: null as PasswordKeeping | null,
  kept: {} as Record<string, Kept>,
});

/** The kept clusters as the pages' cluster lines last read them (one list for all of them). */
export const clusterList = ref<Cluster[]>([]);

export const keptFor = (kind: PasswordKind, s: ServerConfig): Kept => remembered.kept[keyOf(kind, s)] ?? '';
export const isKept = (kind: PasswordKind, s: ServerConfig) => keptFor(kind, s) !== '';

export function noteKept(refs: PasswordRef[], where: string[]) {
  refs.forEach((r, i) => {
    remembered.kept[keyOf(r.kind, r.server)] = (where[i] ?? '') as Kept;
  });
}

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);
const looksLikeServer = (v: Json) => typeof v.sshUser === 'string' && ('publicIP' in v || 'privateIP' in v);

function mark(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(mark);
  if (!isObject(v)) return v;
  const out: Json = {};
  for (const [k, value] of Object.entries(v)) out[k] = mark(value);
  if (looksLikeServer(v)) {
    const s = v as unknown as ServerConfig;
    if (!s.sshPassword && isKept('ssh', s)) out.sshPasswordStored = true;
    if (!s.sudoPassword && isKept('sudo', s)) out.sudoPasswordStored = true;
  }
  if (isObject(v.ORVConfig) && typeof v.HubInternalIP === 'string' && !v.HubPassword) {
    const hub = hubAccount(v.ORVConfig as unknown as ServerConfig, v.HubInternalIP, v.HubPort, String(v.HubUser ?? ''));
    if (isKept('ssh', hub)) out.HubPasswordStored = true;
  }
  if (
    isObject(v.cmServer) &&
    'mysqlPassword' in v &&
    !v.mysqlPassword &&
    isKept('database', v.cmServer as unknown as ServerConfig)
  )
    out.mysqlPasswordStored = true;
  return out;
}

/** The Hub of the wizard as a server record: its private address through the ORV server. */
export function hubAccount(orv: ServerConfig, hubIP: string, hubPort: unknown, hubUser: string): ServerConfig {
  return {
    type: 'hub',
    publicIP: '',
    privateIP: hubIP,
    sshPort: port(hubPort),
    sshUser: hubUser,
    sshPassword: '',
    jumpHost: orv,
  };
}

/** A call's arguments with every empty password field whose password is remembered marked. */
const UNMARKED = new Set(['RememberPassword', 'ForgetPassword', 'RememberedPasswords', 'SaveCluster']);
export function markStored(name: string, args: unknown[]): unknown[] {
  if (UNMARKED.has(name) || !Object.values(remembered.kept).some((k) => k !== '')) return args;
  if (name === 'TestHubConnectionViaJumphost' && args.length === 5 && args[4] === '') {
    const [orv, ip, p, user] = args as [ServerConfig, string, number, string];
    if (isKept('ssh', hubAccount(orv, ip, p, user))) return [mark(orv), ip, p, user, { stored: true }];
  }
  return args.map(mark);
}

let keepingAsked: Promise<void> | null = null;
/** Asks the program once whether "on this computer" can be offered. */
export function loadKeeping(): Promise<void> {
  keepingAsked ??= (async () => {
    try {
      remembered.keeping = await api.GetPasswordKeeping();
    } catch (e) {
      remembered.keeping = { computer: false, why: errorText(e) };
    }
  })();
  return keepingAsked;
}
