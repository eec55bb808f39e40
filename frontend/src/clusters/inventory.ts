// A kept cluster and the three pages' forms: each page's form filled from a cluster, and a cluster
// made from a page's form (over the chosen one, so that what the page does not show stays). The
// records each page sends are its own; only its form is filled.
import type { Cluster, ClusterServer, PasswordRef, ServerConfig } from '@/api';
import type { HubForm } from '@/hub/form';
import type { IPChangeForm, ServerKind } from '@/ipchange/form';
import { blankEntry, type ServerEntry } from '@/precheck/servers';

const port = (p: unknown) => {
  const n = typeof p === 'number' ? p : Number(p);
  return Number.isInteger(n) && n > 0 && n <= 65535 ? n : 22;
};

export function blankServer(): ClusterServer {
  return { publicIP: '', privateIP: '', sshPort: 22, sshUser: '' };
}

export function blankCluster(name = ''): Cluster {
  return { name, cm: blankServer(), sbc: blankServer(), proxy: blankServer(), hubs: [] };
}

const isEmpty = (s: ClusterServer | undefined) => !s || (!s.publicIP && !s.privateIP && !s.sshUser);

/** A copy without the answers' "...Kept" fields (a cluster sent back is what the file holds). */
export function plain(c: Cluster): Cluster {
  const strip = (s: ClusterServer): ClusterServer => {
    const { sshPasswordKept: _a, sudoPasswordKept: _b, databasePasswordKept: _c, jumpHost, ...rest } = s;
    return jumpHost ? { ...rest, jumpHost: strip(jumpHost) } : rest;
  };
  return { ...c, cm: strip(c.cm), sbc: strip(c.sbc), proxy: strip(c.proxy), hubs: c.hubs.map(strip) };
}

// ---- the Hub wizard: ORV (the CM), the new Hub behind it, the SBC's internal address ---------------

export function fillHubForm(form: HubForm, c: Cluster): void {
  form.orvHost = c.cm.publicIP || c.cm.privateIP;
  form.orvPort = port(c.cm.sshPort);
  if (c.cm.sshUser) form.orvUser = c.cm.sshUser;
  const hub = c.hubs[0];
  if (hub) {
    form.hubInternalIP = hub.privateIP;
    form.hubPort = port(hub.sshPort);
    if (hub.sshUser) form.hubUser = hub.sshUser;
  }
  form.sbcInternalIP = c.sbc.privateIP;
  if (c.regionKey) form.regionKey = c.regionKey;
}

export function clusterFromHubForm(form: HubForm, name: string, over?: Cluster): Cluster {
  const c = over ? plain(over) : blankCluster();
  c.name = name;
  const cm: ClusterServer = {
    ...c.cm,
    publicIP: form.orvHost.trim(),
    sshPort: port(form.orvPort),
    sshUser: form.orvUser.trim(),
  };
  if (!cm.privateIP) cm.privateIP = form.orvHost.trim();
  c.cm = cm;
  if (form.sbcInternalIP.trim()) c.sbc = { ...c.sbc, privateIP: form.sbcInternalIP.trim() };
  if (form.hubInternalIP.trim()) {
    const hub: ClusterServer = {
      ...(c.hubs.find((h) => h.privateIP === form.hubInternalIP.trim()) ?? blankServer()),
      privateIP: form.hubInternalIP.trim(),
      sshPort: port(form.hubPort),
      sshUser: form.hubUser.trim(),
      jumpHost: { publicIP: cm.publicIP, privateIP: cm.privateIP, sshPort: cm.sshPort, sshUser: cm.sshUser },
    };
    c.hubs = [hub, ...c.hubs.filter((h) => h.privateIP !== hub.privateIP)];
  }
  if (form.regionKey.trim()) c.regionKey = form.regionKey.trim();
  return c;
}

// ---- the IP change: the four servers, the domains -------------------------------------------------

const PUBLIC = ['cm', 'sbc', 'proxy'] as const;

export function fillIPChangeForm(form: IPChangeForm, c: Cluster): void {
  for (const k of PUBLIC) {
    const s = c[k];
    const f = form.servers[k];
    f.publicIP = s.publicIP;
    f.privateIP = s.privateIP;
    f.sshPort = port(s.sshPort);
    if (s.sshUser) f.sshUser = s.sshUser;
    f.domain = s.domain ?? '';
  }
  const hub = c.hubs[0];
  if (hub) {
    const f = form.servers.hub;
    f.privateIP = hub.privateIP;
    f.sshPort = port(hub.sshPort);
    if (hub.sshUser) f.sshUser = hub.sshUser;
  }
}

export function clusterFromIPChangeForm(form: IPChangeForm, name: string, over?: Cluster): Cluster {
  const c = over ? plain(over) : blankCluster();
  c.name = name;
  const server = (k: ServerKind, base: ClusterServer): ClusterServer => {
    const f = form.servers[k];
    return {
      ...base,
      publicIP: f.publicIP.trim(),
      privateIP: f.privateIP.trim(),
      sshPort: port(f.sshPort),
      sshUser: f.sshUser.trim(),
      domain: f.domain.trim(),
    };
  };
  for (const k of PUBLIC) c[k] = server(k, c[k]);
  const h = form.servers.hub;
  if (h.privateIP.trim()) {
    // the IP change reaches its Hub through the SBC server
    const sbc = c.sbc;
    const hub: ClusterServer = {
      ...(c.hubs.find((x) => x.privateIP === h.privateIP.trim()) ?? blankServer()),
      privateIP: h.privateIP.trim(),
      sshPort: port(h.sshPort),
      sshUser: h.sshUser.trim(),
      jumpHost: { publicIP: sbc.publicIP, privateIP: sbc.privateIP, sshPort: sbc.sshPort, sshUser: sbc.sshUser },
    };
    c.hubs = [hub, ...c.hubs.filter((x) => x.privateIP !== hub.privateIP)];
  }
  return c;
}

// ---- the pre-check's list: one entry per server, a Hub naming its jump host's entry ----------------

export function precheckEntries(c: Cluster): ServerEntry[] {
  const entries: ServerEntry[] = [];
  const entry = (name: string, type: string, s: ClusterServer): ServerEntry => ({
    ...blankEntry(),
    name,
    type,
    publicIP: s.publicIP,
    privateIP: s.privateIP,
    sshPort: port(s.sshPort),
    sshUser: s.sshUser,
    domain: s.domain ?? '',
    netmask: s.netmask ?? '',
  });
  for (const k of PUBLIC) if (!isEmpty(c[k])) entries.push(entry(k, k, c[k]));
  c.hubs.forEach((h, i) => {
    const e = entry(c.hubs.length === 1 ? 'hub' : `hub-${i + 1}`, 'hub', h);
    if (h.jumpHost) {
      const via = entries.find(
        (x) => x.type !== 'hub' && x.publicIP === h.jumpHost?.publicIP && x.sshUser === h.jumpHost?.sshUser,
      );
      e.jumpVia = via?.name ?? '';
    }
    entries.push(e);
  });
  return entries;
}

/** A cluster from the list; null when the list has two of one kind (or one of another kind). */
export function clusterFromPrecheck(list: readonly ServerEntry[], name: string, over?: Cluster): Cluster | null {
  const c = over ? plain(over) : blankCluster();
  c.name = name;
  const server = (e: ServerEntry): ClusterServer => ({
    publicIP: e.publicIP,
    privateIP: e.privateIP,
    sshPort: port(e.sshPort),
    sshUser: e.sshUser,
    domain: e.domain,
    netmask: e.netmask,
  });
  const seen = new Set<string>();
  const hubs: ClusterServer[] = [];
  for (const e of list) {
    const type = e.type.toLowerCase();
    if (type === 'hub') {
      const h = server(e);
      const via = list.find((x) => x.name === e.jumpVia);
      if (via) h.jumpHost = server(via);
      hubs.push(h);
    } else if ((PUBLIC as readonly string[]).includes(type) && !seen.has(type)) {
      seen.add(type);
      c[type as (typeof PUBLIC)[number]] = server(e);
    } else {
      return null;
    }
  }
  c.hubs = hubs;
  return c;
}

// ---- where a cluster's passwords are kept, as PasswordRefs the page knows -------------------------

function record(s: ClusterServer, type: string): ServerConfig {
  const r: ServerConfig = {
    type,
    publicIP: s.publicIP,
    privateIP: s.privateIP,
    sshPort: port(s.sshPort),
    sshUser: s.sshUser,
    sshPassword: '',
  };
  if (s.jumpHost) r.jumpHost = record(s.jumpHost, '');
  return r;
}

/** Each hop's passwords of a cluster with where the program keeps them. */
export function keptRefs(c: Cluster): { ref: PasswordRef; kept: string }[] {
  const out: { ref: PasswordRef; kept: string }[] = [];
  const add = (s: ClusterServer, type: string, cm: boolean) => {
    if (isEmpty(s)) return;
    const r = record(s, type);
    out.push({ ref: { kind: 'ssh', server: r }, kept: s.sshPasswordKept ?? '' });
    out.push({ ref: { kind: 'sudo', server: r }, kept: s.sudoPasswordKept ?? '' });
    if (cm) out.push({ ref: { kind: 'database', server: r }, kept: s.databasePasswordKept ?? '' });
    if (s.jumpHost) add(s.jumpHost, '', false);
  };
  add(c.cm, 'cm', true);
  add(c.sbc, 'sbc', false);
  add(c.proxy, 'proxy', false);
  for (const h of c.hubs) add(h, 'hub', false);
  return out;
}
