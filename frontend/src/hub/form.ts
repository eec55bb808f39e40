// The Hub wizard's form: its fields and defaults, the copy kept in local storage, the records sent
// to the back end, and when each step may be left.
import type { HubExpansionConfig, HubInstallConfig, ServerConfig } from '@/api';
import { hubAccount, isKept } from '@/clusters/remembered';
import { DEFAULT_PORT, portOf } from '@/helpers';

export interface HubForm {
  orvHost: string;
  orvPort: number;
  orvUser: string;
  orvPassword: string;
  /** optional: what the ORV server's sudo is given when it asks; empty: the SSH password */
  orvSudoPassword: string;
  hubInternalIP: string;
  hubUser: string;
  hubPassword: string;
  hubPort: number;
  sbcInternalIP: string;
  installPackageURL: string;
  /** Expected SHA-256 of the package; empty: not checked (the computed sum is shown either way). */
  installPackageSHA256: string;
  disk1: string;
  disk2: string;
  regionKey: string;
  authCode: string;
  snPrefix: string;
}

export const FORM_KEY = 'hubExpansionConfig';

/** Never written to local storage, never read back from it. */
export const SECRET_FIELDS = ['orvPassword', 'orvSudoPassword', 'hubPassword', 'authCode'] as const;

export function defaultForm(): HubForm {
  return {
    orvHost: '',
    orvPort: DEFAULT_PORT,
    orvUser: 'root',
    orvPassword: '',
    orvSudoPassword: '',
    hubInternalIP: '',
    hubUser: 'root',
    hubPassword: '',
    hubPort: DEFAULT_PORT,
    sbcInternalIP: '',
    installPackageURL: '',
    installPackageSHA256: '',
    disk1: '',
    disk2: '',
    regionKey: '',
    authCode: '',
    snPrefix: '',
  };
}

const PORT_FIELDS = new Set<keyof HubForm>(['orvPort', 'hubPort']);
const isSecret = (k: string) => (SECRET_FIELDS as readonly string[]).includes(k);

/** The stored copy: the form as JSON, without the two passwords and the authorisation code. */
export function storedCopy(form: HubForm): string {
  const copy: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(form)) {
    if (!isSecret(k)) copy[k] = PORT_FIELDS.has(k as keyof HubForm) ? portOf(v) : v;
  }
  return JSON.stringify(copy);
}

/**
 * The form from its stored copy: every field takes the stored value when it is there and not empty
 * (not zero for a port), else its default. Text that is not a JSON object gives the defaults; the
 * secrets are never taken from storage.
 */
export function loadForm(stored: string | null): HubForm {
  const form = defaultForm();
  if (!stored) return form;
  let data: unknown;
  try {
    data = JSON.parse(stored);
  } catch {
    return form;
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) return form;
  const record = data as Record<string, unknown>;
  const target = form as unknown as Record<string, unknown>;
  for (const key of Object.keys(form) as (keyof HubForm)[]) {
    if (isSecret(key)) continue;
    const v = record[key];
    if (PORT_FIELDS.has(key)) {
      if ((typeof v === 'number' || typeof v === 'string') && portOf(v) !== DEFAULT_PORT) target[key] = portOf(v);
    } else if (typeof v === 'string' && v !== '') {
      target[key] = v;
    }
  }
  return form;
}

// ---- records sent to the back end ----------------------------------------------------------------

/** The ORV server as a server record. */
export function orvServer(f: HubForm): ServerConfig {
  return {
    type: 'cm',
    publicIP: f.orvHost,
    privateIP: f.orvHost,
    domain: '',
    netmask: '',
    sshPort: portOf(f.orvPort),
    sshUser: f.orvUser,
    sshPassword: f.orvPassword,
    ...(f.orvSudoPassword ? { sudoPassword: f.orvSudoPassword } : {}),
  };
}

/** The Hub connection record; with `forConfigFile`, also what the configuration file needs. */
export function hubConnection(f: HubForm, forConfigFile = false): HubExpansionConfig {
  return {
    ORVConfig: orvServer(f),
    HubInternalIP: f.hubInternalIP,
    HubUser: f.hubUser,
    HubPassword: f.hubPassword,
    HubPort: portOf(f.hubPort),
    SBCInternalIP: forConfigFile ? f.sbcInternalIP : '',
    InstallPackageURL: '',
    RegionKey: forConfigFile ? f.regionKey : '',
    AuthCode: forConfigFile ? f.authCode : '',
    Disk1: '',
    Disk2: '',
  };
}

export function installSettings(f: HubForm): HubInstallConfig {
  return { RegionKey: f.regionKey, AuthCode: f.authCode, SNPrefix: f.snPrefix, Disk1: f.disk1, Disk2: f.disk2 };
}

// ---- gating --------------------------------------------------------------------------------------

/** Filled: something other than blanks. */
export const filled = (...values: string[]) => values.every((v) => typeof v === 'string' && v.trim() !== '');

/** The wizard's Hub as a server record: through the ORV server (whose password it names, where remembered). */
export const hubServer = (f: HubForm) => hubAccount(orvServer(f), f.hubInternalIP, portOf(f.hubPort), f.hubUser);

// a password counts as given when it is typed or the program remembers it
export const canTestORV = (f: HubForm) =>
  filled(f.orvHost, f.orvUser) && (filled(f.orvPassword) || isKept('ssh', orvServer(f)));
export const canTestHub = (f: HubForm) =>
  canTestORV(f) && filled(f.hubInternalIP, f.hubUser) && (filled(f.hubPassword) || isKept('ssh', hubServer(f)));

/** What the Next buttons look at besides the form. */
export interface Progress {
  /** a manager record was fetched in this page's life */
  fetched: boolean;
  /** the configuration file was created in this page's life */
  configCreated: boolean;
  /** a long call of steps 2, 3 or 5 runs */
  busy: boolean;
}

/** Whether step `step` (0 to 3) may be left forwards. */
export function canGoNext(step: number, f: HubForm, p: Progress): boolean {
  switch (step) {
    case 0:
      return canTestHub(f) && filled(f.sbcInternalIP);
    case 1:
      return p.fetched && !p.busy;
    case 2:
      return p.configCreated && !p.busy;
    case 3:
      return filled(f.installPackageURL, f.disk1, f.disk2) && !p.busy;
    default:
      return false;
  }
}

/** The host-name prefix that activation will use: the one from the configuration file, else the back end's own default. */
export function prefixInUse(f: HubForm): { prefix: string; byDefault: boolean } {
  if (f.snPrefix) return { prefix: f.snPrefix, byDefault: false };
  return { prefix: f.regionKey ? `${f.regionKey}-pbxhub-a-1` : '', byDefault: true };
}
