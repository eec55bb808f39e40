// The pre-check's list of servers: its entries, the copy kept in local storage (never a password),
// the records sent to the back end, and the mapping to and from the server configuration file.
//
// An entry's name is its key everywhere: in the file's `servers` map, in the results and in the
// report. A Hub reached through a jump host names that jump host's entry (`jumpVia`), so that the
// jump host's password is typed once, on its own entry.
import type { ServerConfig, ServerConfigFile } from '@/api';
import { isKept } from '@/clusters/remembered';
import { DEFAULT_PORT, errorText } from '@/helpers';

export interface ServerEntry {
  name: string;
  type: string;
  publicIP: string;
  privateIP: string;
  sshPort: number;
  sshUser: string;
  /** in memory only: never stored, never exported */
  sshPassword: string;
  /** in memory only, as the SSH password; empty: sudo gets the SSH password when it asks */
  sudoPassword: string;
  domain: string;
  netmask: string;
  /** name of the entry used as jump host; empty for a direct connection */
  jumpVia: string;
}

export const LIST_KEY = 'precheckServers';
/** The kinds offered in the form; a file may carry others, which are kept as they are. */
export const SERVER_TYPES = ['cm', 'sbc', 'proxy', 'hub'] as const;

export function blankEntry(): ServerEntry {
  return {
    name: '',
    type: 'cm',
    publicIP: '',
    privateIP: '',
    sshPort: DEFAULT_PORT,
    sshUser: 'root',
    sshPassword: '',
    sudoPassword: '',
    domain: '',
    netmask: '',
    jumpVia: '',
  };
}

/** 0, blank or anything that is not a whole number in range means the default port. */
export function portOf(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isInteger(n) || n <= 0 || n > 65535) return DEFAULT_PORT;
  return n;
}

const blank = (s: string) => s.trim() === '';

/** The address a connection goes to: the public one, else the private one. */
export const addressOf = (e: ServerEntry) => (blank(e.publicIP) ? e.privateIP.trim() : e.publicIP.trim());

/** A name not yet in `taken`: `base`, else base-2, base-3, ... */
export function uniqueName(base: string, taken: Iterable<string>): string {
  const names = new Set(taken);
  const root = base.trim() || 'server';
  if (!names.has(root)) return root;
  for (let i = 2; ; i++) if (!names.has(`${root}-${i}`)) return `${root}-${i}`;
}

// ---- edits ---------------------------------------------------------------------------------------

/** Why an entry cannot be saved, as a key under precheckPage; null when it can. */
export function entryProblem(entry: ServerEntry, list: readonly ServerEntry[], editing: string | null): string | null {
  const name = entry.name.trim();
  if (!name) return 'precheckPage.nameRequired';
  if (list.some((e) => e.name === name && e.name !== editing)) return 'precheckPage.nameTaken';
  if (blank(entry.publicIP) && blank(entry.privateIP)) return 'precheckPage.addressRequired';
  if (blank(entry.sshUser)) return 'precheckPage.userRequired';
  if (entry.jumpVia) {
    if (entry.jumpVia === name || entry.jumpVia === editing) return 'precheckPage.jumpInvalid';
    if (!list.some((e) => e.name === entry.jumpVia)) return 'precheckPage.jumpInvalid';
    if (blank(entry.privateIP)) return 'precheckPage.privateRequired';
  }
  return null;
}

const tidy = (e: ServerEntry): ServerEntry => ({
  ...e,
  name: e.name.trim(),
  type: e.type.trim(),
  publicIP: e.publicIP.trim(),
  privateIP: e.privateIP.trim(),
  sshUser: e.sshUser.trim(),
  sshPort: portOf(e.sshPort),
});

/**
 * The list with `entry` saved: added at the end (`editing` null) or in place of the entry named
 * `editing`. A rename carries over to the entries that use it as jump host. An entry saved with an
 * empty password keeps the password it had (the form shows none after a reload).
 */
export function saveEntry(list: readonly ServerEntry[], entry: ServerEntry, editing: string | null): ServerEntry[] {
  const saved = tidy(entry);
  if (editing === null) return [...list, saved];
  return list.map((e) => {
    if (e.name === editing) {
      return {
        ...saved,
        sshPassword: saved.sshPassword || e.sshPassword,
        sudoPassword: saved.sudoPassword || e.sudoPassword,
      };
    }
    if (e.jumpVia === editing) return { ...e, jumpVia: saved.name };
    return e;
  });
}

/** The list without the entry `name`; entries that went through it become direct. */
export function removeEntry(list: readonly ServerEntry[], name: string): ServerEntry[] {
  return list.filter((e) => e.name !== name).map((e) => (e.jumpVia === name ? { ...e, jumpVia: '' } : e));
}

// ---- storage -------------------------------------------------------------------------------------

const STORED_FIELDS = [
  'name',
  'type',
  'publicIP',
  'privateIP',
  'sshPort',
  'sshUser',
  'domain',
  'netmask',
  'jumpVia',
] as const;

/** The stored copy: every entry without its password. */
export function storedList(list: readonly ServerEntry[]): string {
  return JSON.stringify(
    list.map((e) => Object.fromEntries(STORED_FIELDS.map((k) => [k, k === 'sshPort' ? portOf(e[k]) : e[k]]))),
  );
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** The list from its stored copy; anything unreadable is dropped, a password is never read. */
export function loadList(stored: string | null): ServerEntry[] {
  if (!stored) return [];
  let data: unknown;
  try {
    data = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(data)) return [];
  const list: ServerEntry[] = [];
  for (const raw of data) {
    if (!raw || typeof raw !== 'object') continue;
    const r = raw as Record<string, unknown>;
    const name = text(r.name).trim();
    if (!name || list.some((e) => e.name === name)) continue;
    list.push({
      name,
      type: text(r.type),
      publicIP: text(r.publicIP),
      privateIP: text(r.privateIP),
      sshPort: portOf(r.sshPort),
      sshUser: text(r.sshUser),
      sshPassword: '',
      sudoPassword: '',
      domain: text(r.domain),
      netmask: text(r.netmask),
      jumpVia: text(r.jumpVia),
    });
  }
  // a jump host that is not in the list any more means a direct connection
  return list.map((e) => (list.some((j) => j.name === e.jumpVia && j.name !== e.name) ? e : { ...e, jumpVia: '' }));
}

// ---- records for the back end --------------------------------------------------------------------

function record(e: ServerEntry, withPassword: boolean): ServerConfig {
  return {
    type: e.type,
    publicIP: e.publicIP,
    privateIP: e.privateIP,
    sshPort: portOf(e.sshPort),
    sshUser: e.sshUser,
    sshPassword: withPassword ? e.sshPassword : '',
    ...(withPassword && e.sudoPassword ? { sudoPassword: e.sudoPassword } : {}),
    domain: e.domain,
    netmask: e.netmask,
  };
}

/** The server record of `entry`, its jump host's record nested when it goes through one. */
export function serverRecord(entry: ServerEntry, list: readonly ServerEntry[], withPassword = true): ServerConfig {
  const r = record(entry, withPassword);
  const jump = entry.jumpVia ? list.find((e) => e.name === entry.jumpVia) : undefined;
  if (jump) r.jumpHost = record(jump, withPassword);
  return r;
}

/** What a run of `entry` lacks: the passwords it needs (its own, its jump host's). */
export function missingPasswords(entry: ServerEntry, list: readonly ServerEntry[]): string[] {
  // a password the program remembers for the account counts as given
  const own = serverRecord(entry, list, false);
  const missing = entry.sshPassword === '' && !isKept('ssh', own) ? [entry.name] : [];
  const jump = entry.jumpVia ? list.find((e) => e.name === entry.jumpVia) : undefined;
  if (jump && jump.sshPassword === '' && !isKept('ssh', record(jump, false))) missing.push(jump.name);
  return missing;
}

/** The map handed to ExportConfig: every entry under its name, without passwords. */
export function exportMap(list: readonly ServerEntry[]): Record<string, ServerConfig> {
  return Object.fromEntries(list.map((e) => [e.name, serverRecord(e, list, false)]));
}

/**
 * The file as the program writes it (two blanks of indent, names in ascending order, no final line
 * feed), for browser mode where the page offers it as a download.
 */
export function configFileText(list: readonly ServerEntry[], exportDate: string): string {
  const servers = exportMap(list);
  const sorted = Object.fromEntries(
    Object.keys(servers)
      .sort()
      .map((k) => [k, servers[k]]),
  );
  return JSON.stringify({ version: '1.0', exportDate, servers: sorted }, null, 2);
}

// ---- import --------------------------------------------------------------------------------------

/** A field of a record by its key, matched exactly, else ignoring letter case. */
function field(r: Record<string, unknown>, key: string): unknown {
  if (key in r) return r[key];
  const lower = key.toLowerCase();
  const found = Object.keys(r).find((k) => k.toLowerCase() === lower);
  return found === undefined ? undefined : r[found];
}

function readRecord(raw: unknown, where: string): ServerConfig {
  if (raw === null || raw === undefined) throw new Error(`${where}: not a server record`);
  if (typeof raw !== 'object' || Array.isArray(raw)) throw new Error(`${where}: not a server record`);
  const r = raw as Record<string, unknown>;
  const str = (key: string) => {
    const v = field(r, key);
    if (v === undefined || v === null) return '';
    if (typeof v !== 'string') throw new Error(`${where}.${key}: expected a text`);
    return v;
  };
  const port = field(r, 'sshPort');
  if (port !== undefined && port !== null && !(typeof port === 'number' && Number.isInteger(port))) {
    throw new Error(`${where}.sshPort: expected a whole number`);
  }
  const out: ServerConfig = {
    type: str('type'),
    publicIP: str('publicIP'),
    privateIP: str('privateIP'),
    sshPort: typeof port === 'number' ? port : 0,
    sshUser: str('sshUser'),
    sshPassword: str('sshPassword'),
    ...(str('sudoPassword') ? { sudoPassword: str('sudoPassword') } : {}),
    domain: str('domain'),
    netmask: str('netmask'),
  };
  const jump = field(r, 'jumpHost');
  if (jump !== undefined && jump !== null) out.jumpHost = readRecord(jump, `${where}.jumpHost`);
  return out;
}

/**
 * A server configuration file read in the page (browser mode, where the program has no dialog),
 * by the program's reading rules: keys matched exactly, else ignoring letter case; unknown keys
 * ignored; a value of the wrong kind fails with the field named.
 */
export function parseConfigFile(content: string): ServerConfigFile {
  let data: unknown;
  try {
    data = JSON.parse(content);
  } catch (e) {
    throw new Error(`failed to parse config: ${errorText(e)}`, { cause: e });
  }
  try {
    if (!data || typeof data !== 'object' || Array.isArray(data)) throw new Error('not a JSON object');
    const d = data as Record<string, unknown>;
    const servers = field(d, 'servers');
    const out: ServerConfigFile = {
      version: text(field(d, 'version')),
      exportDate: text(field(d, 'exportDate')),
      servers: {},
    };
    if (servers !== undefined && servers !== null) {
      if (typeof servers !== 'object' || Array.isArray(servers)) throw new Error('servers: expected a map');
      for (const [name, raw] of Object.entries(servers as Record<string, unknown>))
        out.servers[name] = readRecord(raw, `servers.${name}`);
    }
    return out;
  } catch (e) {
    throw new Error(`failed to parse config: ${errorText(e)}`, { cause: e });
  }
}

const sameServer = (a: ServerConfig, e: ServerEntry) =>
  a.publicIP === e.publicIP &&
  a.privateIP === e.privateIP &&
  portOf(a.sshPort) === portOf(e.sshPort) &&
  a.sshUser === e.sshUser;

export interface ImportOutcome {
  list: ServerEntry[];
  added: number;
  replaced: number;
}

/**
 * The list with a file's servers taken in: a server whose name is already listed replaces that
 * entry, others are added in the order of their names. A password in the file is taken into memory
 * (never into storage). A nested jump host becomes a reference to the entry with the same address,
 * port and user, or, when none is listed, an entry of its own.
 */
export function importServers(list: readonly ServerEntry[], file: ServerConfigFile | null): ImportOutcome {
  let out = [...list];
  let added = 0;
  let replaced = 0;
  if (!file?.servers) return { list: out, added, replaced };
  const entryOf = (name: string, r: ServerConfig): ServerEntry => ({
    name,
    type: r.type ?? '',
    publicIP: r.publicIP ?? '',
    privateIP: r.privateIP ?? '',
    sshPort: portOf(r.sshPort),
    sshUser: r.sshUser ?? '',
    sshPassword: r.sshPassword ?? '',
    sudoPassword: r.sudoPassword ?? '',
    domain: r.domain ?? '',
    netmask: r.netmask ?? '',
    jumpVia: '',
  });
  const put = (entry: ServerEntry) => {
    const at = out.findIndex((e) => e.name === entry.name);
    if (at >= 0) {
      // a file without passwords leaves the one typed in this session in place
      out[at] = {
        ...entry,
        sshPassword: entry.sshPassword || out[at].sshPassword,
        sudoPassword: entry.sudoPassword || out[at].sudoPassword,
      };
      replaced++;
    } else {
      out.push(entry);
      added++;
    }
  };
  const names = Object.keys(file.servers)
    .filter((n) => n.trim() !== '')
    .sort();
  for (const name of names) put(entryOf(name.trim(), file.servers[name]));
  for (const name of names) {
    const jump = file.servers[name].jumpHost;
    if (!jump) continue;
    let via = out.find((e) => e.name !== name.trim() && sameServer(jump, e));
    if (!via) {
      via = entryOf(
        uniqueName(
          `${name.trim()}-jump`,
          out.map((e) => e.name),
        ),
        jump,
      );
      put(via);
    } else if (!via.sshPassword && jump.sshPassword) {
      const viaName = via.name;
      out = out.map((e) => (e.name === viaName ? { ...e, sshPassword: jump.sshPassword } : e));
    }
    const target = name.trim();
    out = out.map((e) => (e.name === target ? { ...e, jumpVia: via!.name } : e));
  }
  return { list: out, added, replaced };
}
