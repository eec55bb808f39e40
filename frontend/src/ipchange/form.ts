// The IP change form: the four servers, the old and new addresses, what is fetched from the CM
// server; the copy kept in local storage (never a password), the record sent to the back end and
// the check of the required fields.
import type { IPChangeConfig, ServerConfig } from '@/api';
import { portOf } from '@/helpers';
import { isKept } from '@/clusters/remembered';

export const SERVER_KINDS = ['cm', 'sbc', 'proxy', 'hub'] as const;
export type ServerKind = (typeof SERVER_KINDS)[number];
export const PUBLIC_KINDS = ['cm', 'sbc', 'proxy'] as const;
export type PublicKind = (typeof PUBLIC_KINDS)[number];

export interface ServerForm {
  publicIP: string;
  privateIP: string;
  sshPort: number;
  sshUser: string;
  sshPassword: string;
  /** optional, kept as the SSH password (never stored); empty: sudo gets the SSH password */
  sudoPassword: string;
  domain: string;
}

export interface IPChangeForm {
  servers: Record<ServerKind, ServerForm>;
  /** empty: the server's public IP */
  oldIPs: Record<PublicKind, string>;
  newIPs: Record<PublicKind, string>;
  clusterName: string;
  mysqlPassword: string;
}

export const FORM_KEY = 'ipChangeConfig';

function server(): ServerForm {
  return { publicIP: '', privateIP: '', sshPort: 22, sshUser: 'root', sshPassword: '', sudoPassword: '', domain: '' };
}

export function defaultForm(): IPChangeForm {
  return {
    servers: { cm: server(), sbc: server(), proxy: server(), hub: server() },
    oldIPs: { cm: '', sbc: '', proxy: '' },
    newIPs: { cm: '', sbc: '', proxy: '' },
    clusterName: '',
    mysqlPassword: '',
  };
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

/** The stored copy: the form as JSON without the SSH passwords and the database password. */
export function storedCopy(form: IPChangeForm): string {
  const servers: Record<string, unknown> = {};
  for (const k of SERVER_KINDS) {
    const s = form.servers[k];
    servers[k] = {
      publicIP: s.publicIP,
      privateIP: s.privateIP,
      sshPort: portOf(s.sshPort),
      sshUser: s.sshUser,
      domain: s.domain,
    };
  }
  return JSON.stringify({
    servers,
    oldIPs: { ...form.oldIPs },
    newIPs: { ...form.newIPs },
    clusterName: form.clusterName,
  });
}

/**
 * The form from a stored or saved copy: each field takes the value found when it is a text that is
 * not empty (a port: a number other than the default), else its default. Passwords are never taken
 * from it, even when a hand-made file holds them.
 */
export function loadForm(text: string | null): IPChangeForm {
  const form = defaultForm();
  if (!text) return form;
  let data: Record<string, unknown>;
  try {
    data = obj(JSON.parse(text));
  } catch {
    return form;
  }
  const servers = obj(data.servers);
  for (const k of SERVER_KINDS) {
    const src = obj(servers[k]);
    const dst = form.servers[k];
    for (const f of ['publicIP', 'privateIP', 'sshUser', 'domain'] as const) if (str(src[f])) dst[f] = str(src[f]);
    if (typeof src.sshPort === 'number' || typeof src.sshPort === 'string') dst.sshPort = portOf(src.sshPort);
  }
  for (const set of ['oldIPs', 'newIPs'] as const) {
    const src = obj(data[set]);
    for (const k of PUBLIC_KINDS) if (str(src[k])) form[set][k] = str(src[k]);
  }
  form.clusterName = str(data.clusterName);
  return form;
}

// ---- the record sent -------------------------------------------------------------------------------

/** Where the servers are reached: before the switch at their old addresses, after it at the new ones. */
export type Addresses = Record<PublicKind, string>;

export function oldAddresses(f: IPChangeForm): Addresses {
  return {
    cm: f.oldIPs.cm.trim() || f.servers.cm.publicIP.trim(),
    sbc: f.oldIPs.sbc.trim() || f.servers.sbc.publicIP.trim(),
    proxy: f.oldIPs.proxy.trim() || f.servers.proxy.publicIP.trim(),
  };
}

function record(f: IPChangeForm, kind: PublicKind, at: Addresses): ServerConfig {
  const s = f.servers[kind];
  return {
    type: kind,
    publicIP: at[kind],
    privateIP: s.privateIP.trim(),
    sshPort: portOf(s.sshPort),
    sshUser: s.sshUser.trim(),
    sshPassword: s.sshPassword,
    ...(s.sudoPassword ? { sudoPassword: s.sudoPassword } : {}),
    domain: s.domain.trim(),
  };
}

/** The Hub: its private address, reached through the SBC server as jump host. */
export function hubRecord(f: IPChangeForm, at: Addresses): ServerConfig {
  const h = f.servers.hub;
  return {
    type: 'hub',
    publicIP: '',
    privateIP: h.privateIP.trim(),
    sshPort: portOf(h.sshPort),
    sshUser: h.sshUser.trim(),
    sshPassword: h.sshPassword,
    ...(h.sudoPassword ? { sudoPassword: h.sudoPassword } : {}),
    domain: '',
    jumpHost: record(f, 'sbc', at),
  };
}

/** The servers as the back end takes them, reached at `at` (default: their old addresses). */
export function serverRecords(f: IPChangeForm, at: Addresses = oldAddresses(f)): Record<ServerKind, ServerConfig> {
  return { cm: record(f, 'cm', at), sbc: record(f, 'sbc', at), proxy: record(f, 'proxy', at), hub: hubRecord(f, at) };
}

export function changeConfig(f: IPChangeForm, at: Addresses = oldAddresses(f)): IPChangeConfig {
  const s = serverRecords(f, at);
  const trimmed = (set: Record<PublicKind, string>) => ({
    cm: set.cm.trim(),
    sbc: set.sbc.trim(),
    proxy: set.proxy.trim(),
  });
  return {
    cmServer: s.cm,
    sbcServer: s.sbc,
    proxyServer: s.proxy,
    hubServer: s.hub,
    oldIPs: oldAddresses(f),
    newIPs: trimmed(f.newIPs),
    domains: { cm: f.servers.cm.domain.trim(), sbc: f.servers.sbc.domain.trim(), proxy: f.servers.proxy.domain.trim() },
    internalIPs: {
      cm: f.servers.cm.privateIP.trim(),
      sbc: f.servers.sbc.privateIP.trim(),
      proxy: f.servers.proxy.privateIP.trim(),
      hub: f.servers.hub.privateIP.trim(),
    },
    clusterName: f.clusterName.trim(),
    mysqlPassword: f.mysqlPassword,
  };
}

// ---- required fields and the back end's check ------------------------------------------------------

/** A field of the form by its id, as the view marks it: "cm.publicIP", "newIPs.sbc", "mysqlPassword". */
export type FieldId = string;

/** The fields that must be filled before anything runs, in the order of the form. */
export function missingFields(f: IPChangeForm): FieldId[] {
  const missing: FieldId[] = [];
  const blank = (v: string) => typeof v !== 'string' || v.trim() === '';
  // a password the program remembers for the record's account counts as given
  const records = serverRecords(f);
  for (const k of SERVER_KINDS) {
    const s = f.servers[k];
    const needed: (keyof ServerForm)[] =
      k === 'hub' ? ['privateIP', 'sshUser', 'sshPassword'] : ['publicIP', 'privateIP', 'sshUser', 'sshPassword'];
    for (const field of needed) {
      if (field === 'sshPassword' && isKept('ssh', records[k])) continue;
      if (blank(s[field] as string)) missing.push(`${k}.${field}`);
    }
  }
  for (const k of PUBLIC_KINDS) if (blank(f.newIPs[k])) missing.push(`newIPs.${k}`);
  if (blank(f.mysqlPassword) && !isKept('database', records.cm)) missing.push('mysqlPassword');
  return missing;
}

/**
 * The field that the back end's configuration check names in its refusal ("... newIPs.sbc: ..."):
 * the form's own field for it. An old address left empty is the server's public IP, so a refusal of
 * it lands there. Null when the text names no field.
 */
export function fieldOfRefusal(error: string, f: IPChangeForm): FieldId | null {
  const m = /\b(oldIPs|newIPs|internalIPs)\.(cm|sbc|proxy|hub)\b/.exec(error);
  if (!m) return null;
  const [, set, kind] = m;
  if (set === 'internalIPs') return `${kind}.privateIP`;
  if (set === 'oldIPs' && f.oldIPs[kind as PublicKind].trim() === '') return `${kind}.publicIP`;
  return `${set}.${kind}`;
}
