// A kept cluster and the pages' forms: each form filled from the lab's cluster and saved back gives
// the same cluster; the pre-check's list both ways; and the calls' records marked where the program
// remembers a password (only for the very account it is remembered for).
import { beforeEach, describe, expect, it } from 'vitest';
import type { Cluster, ServerConfig } from '@/api';
import {
  clusterFromHubForm,
  clusterFromIPChangeForm,
  clusterFromPrecheck,
  fillHubForm,
  fillIPChangeForm,
  keptRefs,
  precheckEntries,
} from '@/clusters/inventory';
import { accountOf, markStored, noteKept, remembered } from '@/clusters/remembered';
import { defaultForm as hubForm, hubConnection, orvServer } from '@/hub/form';
import { defaultForm as ipcForm, changeConfig, missingFields } from '@/ipchange/form';
import { missingPasswords } from '@/precheck/servers';

const at = (publicIP: string, privateIP: string, sshUser = 'operator') => ({
  publicIP,
  privateIP,
  sshPort: 22,
  sshUser,
});
function lab(): Cluster {
  const cm = { ...at('198.51.100.10', '198.18.0.10'), domain: 'cm.vorn-lab.test' };
  const sbc = { ...at('198.51.100.11', '198.18.0.11'), domain: 'sbc.vorn-lab.test' };
  return {
    name: 'lab',
    cm,
    sbc,
    proxy: { ...at('198.51.100.12', '198.18.0.12'), domain: 'proxy.vorn-lab.test' },
    hubs: [{ ...at('', '198.18.0.20', 'root'), jumpHost: at('198.51.100.11', '198.18.0.11') }],
  };
}

beforeEach(() => {
  remembered.kept = {};
});

describe('the pages take a cluster', () => {
  it('the IP change form filled from the cluster saves back the same cluster', () => {
    const form = ipcForm();
    fillIPChangeForm(form, lab());
    expect(form.servers.sbc.domain).toBe('sbc.vorn-lab.test');
    expect(changeConfig(form).hubServer.jumpHost?.publicIP).toBe('198.51.100.11');
    const back = clusterFromIPChangeForm(form, 'lab');
    expect(back.hubs[0]).toMatchObject(lab().hubs[0]);
    expect({ ...back, hubs: [] }).toMatchObject({ ...lab(), hubs: [] });
  });

  it('the wizard takes CM as ORV, the first Hub and the SBC internal address, and keeps the rest on save', () => {
    const form = hubForm();
    fillHubForm(form, lab());
    expect([form.orvHost, form.orvUser, form.hubInternalIP, form.hubUser, form.sbcInternalIP]).toEqual([
      '198.51.100.10',
      'operator',
      '198.18.0.20',
      'root',
      '198.18.0.11',
    ]);
    form.regionKey = 'lab-r1';
    const back = clusterFromHubForm(form, 'lab', lab());
    expect(back.regionKey).toBe('lab-r1');
    expect(back.proxy).toEqual(lab().proxy);
    // the wizard reaches its Hub through the ORV server: that is the jump host it saves
    expect(back.hubs[0].jumpHost?.publicIP).toBe('198.51.100.10');
  });

  it('the pre-check list both ways, a Hub naming its jump host entry', () => {
    const entries = precheckEntries(lab());
    expect(entries.map((e) => `${e.name}:${e.type}:${e.jumpVia}`)).toEqual([
      'cm:cm:',
      'sbc:sbc:',
      'proxy:proxy:',
      'hub:hub:sbc',
    ]);
    const back = clusterFromPrecheck(entries, 'lab');
    expect(back?.hubs[0].jumpHost).toMatchObject(at('198.51.100.11', '198.18.0.11'));
    expect(clusterFromPrecheck([...entries, { ...entries[0], name: 'cm-2' }], 'x')).toBeNull();
  });
});

describe('remembered passwords in the calls', () => {
  it('marks an empty field only where its account is remembered, and the wizard Hub test', () => {
    const form = hubForm();
    fillHubForm(form, lab());
    const orv = orvServer(form);
    const hub = {
      type: 'hub',
      publicIP: '',
      privateIP: '198.18.0.20',
      sshPort: 22,
      sshUser: 'root',
      sshPassword: '',
      jumpHost: orv,
    } as ServerConfig;
    expect(accountOf(hub)).toBe('root@198.18.0.20:22 via operator@198.51.100.10:22');
    noteKept(
      [
        { kind: 'ssh', server: orv },
        { kind: 'ssh', server: hub },
      ],
      ['computer', 'run'],
    );
    const [marked] = markStored('ConnectHub', [hubConnection(form)]) as [Record<string, unknown>];
    expect(marked.HubPasswordStored).toBe(true);
    expect((marked.ORVConfig as Record<string, unknown>).sshPasswordStored).toBe(true);
    expect((marked.ORVConfig as Record<string, unknown>).sudoPasswordStored).toBeUndefined();
    const c = hubConnection(form);
    expect(
      markStored('TestHubConnectionViaJumphost', [c.ORVConfig, c.HubInternalIP, c.HubPort, c.HubUser, ''])[4],
    ).toEqual({ stored: true });
    // a typed password is sent as it is; another port is another account
    form.orvPassword = 'typed';
    expect(
      (markStored('ConnectORV', [orvServer(form)])[0] as Record<string, unknown>).sshPasswordStored,
    ).toBeUndefined();
    expect(
      (markStored('ConnectORV', [{ ...orv, sshPort: 2222 }])[0] as Record<string, unknown>).sshPasswordStored,
    ).toBeUndefined();
  });

  it('a remembered password counts as given on the pages', () => {
    const form = ipcForm();
    fillIPChangeForm(form, lab());
    for (const k of ['newIPs'] as const)
      Object.assign(form[k], { cm: '198.51.100.20', sbc: '198.51.100.21', proxy: '198.51.100.22' });
    expect(missingFields(form)).toContain('cm.sshPassword');
    const c = lab();
    c.cm.sshPasswordKept = 'computer';
    c.cm.databasePasswordKept = 'run';
    const refs = keptRefs(c);
    noteKept(
      refs.map((r) => r.ref),
      refs.map((r) => r.kept),
    );
    expect(missingFields(form)).not.toContain('cm.sshPassword');
    expect(missingFields(form)).not.toContain('mysqlPassword');
    expect(missingFields(form)).toContain('sbc.sshPassword');
    const entries = precheckEntries(lab());
    expect(missingPasswords(entries[0], entries)).toEqual([]);
    expect(missingPasswords(entries[3], entries)).toEqual(['hub', 'sbc']);
  });
});
