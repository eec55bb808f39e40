// The pre-check's server list: edits, the stored copy (never a password), the records sent, and the
// mapping to and from the server configuration file.
import { describe, expect, it } from 'vitest';
import type { ServerConfigFile } from '@/api';
import {
  blankEntry,
  configFileText,
  entryProblem,
  exportMap,
  importServers,
  loadList,
  missingPasswords,
  parseConfigFile,
  removeEntry,
  saveEntry,
  serverRecord,
  storedList,
  type ServerEntry,
} from '@/precheck/servers';

const entry = (over: Partial<ServerEntry>): ServerEntry => ({ ...blankEntry(), ...over });
const cm = entry({
  name: 'cm',
  type: 'cm',
  publicIP: '198.51.100.10',
  privateIP: '198.18.0.10',
  sshUser: 'operator',
  sshPassword: "Op $ecret'd & 42",
});
const hub = entry({ name: 'hub', type: 'hub', privateIP: '198.18.0.20', sshPassword: 'LabRoot2024', jumpVia: 'cm' });
const list = [cm, hub];

describe('list edits', () => {
  it.each([
    ['no name', entry({ name: ' ', publicIP: '1.2.3.4' }), null, 'precheckPage.nameRequired'],
    ['a taken name', entry({ name: 'cm', publicIP: '1.2.3.4' }), null, 'precheckPage.nameTaken'],
    ['its own name while editing', entry({ name: 'cm', publicIP: '1.2.3.4' }), 'cm', null],
    ['no address', entry({ name: 'x' }), null, 'precheckPage.addressRequired'],
    ['no user', entry({ name: 'x', publicIP: '1.2.3.4', sshUser: ' ' }), null, 'precheckPage.userRequired'],
    [
      'a jump host not listed',
      entry({ name: 'x', privateIP: '10.0.0.1', jumpVia: 'gone' }),
      null,
      'precheckPage.jumpInvalid',
    ],
    [
      'itself as jump host',
      entry({ name: 'cm', privateIP: '10.0.0.1', jumpVia: 'cm' }),
      'cm',
      'precheckPage.jumpInvalid',
    ],
    [
      'a jump host without private IP',
      entry({ name: 'x', publicIP: '1.2.3.4', jumpVia: 'cm' }),
      null,
      'precheckPage.privateRequired',
    ],
  ] as const)('refuses or accepts %s', (_, e, editing, want) => {
    expect(entryProblem(e, list, editing)).toBe(want);
  });

  it('adds at the end, tidied; an edit keeps its place and the typed password when left empty', () => {
    const added = saveEntry(list, entry({ name: ' sbc ', publicIP: ' 198.51.100.11 ', sshPort: 0 }), null);
    expect(added.map((e) => e.name)).toEqual(['cm', 'hub', 'sbc']);
    expect(added[2]).toMatchObject({ publicIP: '198.51.100.11', sshPort: 22 });
    const edited = saveEntry(added, { ...cm, sshPort: 2222, sshPassword: '' }, 'cm');
    expect(edited.map((e) => e.name)).toEqual(['cm', 'hub', 'sbc']);
    expect(edited[0]).toMatchObject({ sshPort: 2222, sshPassword: cm.sshPassword });
  });

  it('carries a rename to the servers behind it; a removal makes them direct', () => {
    const renamed = saveEntry(list, { ...cm, name: 'orv' }, 'cm');
    expect(renamed.map((e) => [e.name, e.jumpVia])).toEqual([
      ['orv', ''],
      ['hub', 'orv'],
    ]);
    expect(removeEntry(renamed, 'orv')).toEqual([{ ...hub, jumpVia: '' }]);
  });
});

describe('stored copy', () => {
  it('never holds a password, and reads back without one', () => {
    const stored = storedList(list);
    expect(stored).not.toContain(cm.sshPassword);
    expect(stored).not.toContain(hub.sshPassword);
    expect(stored).not.toContain('sshPassword');
    expect(loadList(stored)).toEqual(list.map((e) => ({ ...e, sshPassword: '' })));
  });

  it.each([
    ['nothing', null, []],
    ['not JSON', '{', []],
    ['not a list', '{"name":"cm"}', []],
    [
      'a password smuggled in, a bad port, a duplicate and a nameless entry',
      '[{"name":"a","publicIP":"h","sshPort":"x","sshPassword":"p"},{"name":"a"},{"publicIP":"h"}]',
      [entry({ name: 'a', type: '', publicIP: 'h', sshUser: '' })],
    ],
    [
      'a jump host no longer listed',
      '[{"name":"h","privateIP":"10.0.0.1","jumpVia":"gone","sshUser":"u","type":"hub"}]',
      [entry({ name: 'h', type: 'hub', privateIP: '10.0.0.1', sshUser: 'u' })],
    ],
  ])('reads %s safely', (_, stored, want) => {
    expect(loadList(stored)).toEqual(want);
  });
});

describe('records for the back end', () => {
  it('nests the jump host, with passwords for a run and without for an export', () => {
    const r = serverRecord(hub, list);
    expect(r).toMatchObject({ type: 'hub', privateIP: '198.18.0.20', sshPassword: 'LabRoot2024' });
    expect(r.jumpHost).toMatchObject({ publicIP: '198.51.100.10', sshUser: 'operator', sshPassword: cm.sshPassword });
    expect(r.jumpHost?.jumpHost).toBeUndefined();
    const exported = exportMap(list);
    expect(Object.keys(exported)).toEqual(['cm', 'hub']);
    expect(JSON.stringify(exported)).not.toMatch(/Op \$ecret|LabRoot/);
    expect(exported.cm.jumpHost).toBeUndefined();
  });

  it('carries a sudo password as the SSH password: sent for a run, never stored or exported', () => {
    const asks = { ...cm, sudoPassword: 'Sudo p4ss' };
    expect(serverRecord(asks, [asks]).sudoPassword).toBe('Sudo p4ss');
    expect('sudoPassword' in serverRecord(cm, list)).toBe(false);
    expect(serverRecord(hub, [asks, hub]).jumpHost?.sudoPassword).toBe('Sudo p4ss');
    expect(storedList([asks])).not.toContain('Sudo p4ss');
    expect(JSON.stringify(exportMap([asks]))).not.toContain('Sudo p4ss');
    expect(saveEntry([asks], { ...asks, sshPassword: '', sudoPassword: '' }, 'cm')[0].sudoPassword).toBe('Sudo p4ss');
    const file: ServerConfigFile = {
      version: '1.0',
      exportDate: '',
      servers: { cm: { ...serverRecord(asks, [asks]) } },
    };
    expect(importServers([], parseConfigFile(JSON.stringify(file))).list[0].sudoPassword).toBe('Sudo p4ss');
  });

  it("names the passwords a run lacks: its own and its jump host's", () => {
    const fresh = loadList(storedList(list));
    expect(missingPasswords(fresh[1], fresh)).toEqual(['hub', 'cm']);
    expect(missingPasswords(hub, [{ ...cm, sshPassword: '' }, hub])).toEqual(['cm']);
    expect(missingPasswords(hub, list)).toEqual([]);
  });

  it('writes the file as the program does: sorted names, two-blank indent, no final line feed', () => {
    const text = configFileText(
      [entry({ name: 'sbc', publicIP: 'b' }), entry({ name: 'cm', publicIP: 'a' })],
      '2026-01-02T03:04:05+08:00',
    );
    expect(
      text.startsWith(
        '{\n  "version": "1.0",\n  "exportDate": "2026-01-02T03:04:05+08:00",\n  "servers": {\n    "cm": {',
      ),
    ).toBe(true);
    expect(text.indexOf('"cm"')).toBeLessThan(text.indexOf('"sbc"'));
    expect(text.endsWith('}')).toBe(true);
  });
});

describe('import', () => {
  const file: ServerConfigFile = {
    version: '1.0',
    exportDate: '',
    servers: {
      sbc: {
        type: 'sbc',
        publicIP: '198.51.100.11',
        privateIP: '',
        sshPort: 0,
        sshUser: 'operator',
        sshPassword: 'pw',
      },
      hub: {
        type: 'hub',
        publicIP: '',
        privateIP: '198.18.0.20',
        sshPort: 22,
        sshUser: 'root',
        sshPassword: '',
        jumpHost: {
          type: 'cm',
          publicIP: '198.51.100.10',
          privateIP: '198.18.0.10',
          sshPort: 22,
          sshUser: 'operator',
          sshPassword: 'jp',
        },
      },
    },
  };

  it('adds new names in name order, replaces listed ones, keeps a typed password the file lacks', () => {
    const before = [entry({ name: 'hub', privateIP: 'old', sshPassword: 'typed' })];
    const out = importServers(before, file);
    expect(out.list.map((e) => e.name)).toEqual(['hub', 'sbc', 'hub-jump']);
    expect([out.added, out.replaced]).toEqual([2, 1]);
    expect(out.list[0]).toMatchObject({ privateIP: '198.18.0.20', sshPassword: 'typed', jumpVia: 'hub-jump' });
    expect(out.list[1]).toMatchObject({ sshPort: 22, sshPassword: 'pw', jumpVia: '' });
    expect(out.list[2]).toMatchObject({ type: 'cm', publicIP: '198.51.100.10', sshPassword: 'jp' });
  });

  it('points a nested jump host at the listed server with the same address, port and user', () => {
    const out = importServers([cm], file);
    expect(out.list.map((e) => [e.name, e.jumpVia])).toEqual([
      ['cm', ''],
      ['hub', 'cm'],
      ['sbc', ''],
    ]);
    expect(out.list[0].sshPassword).toBe(cm.sshPassword);
  });

  it('round-trips an export, passwords aside', () => {
    const back = importServers([], parseConfigFile(configFileText(list, '')));
    expect(back.list).toEqual(list.map((e) => ({ ...e, sshPassword: '' })));
  });

  it('reads a file the way the program does: letter case ignored, nulls empty, wrong kinds refused', () => {
    const f = parseConfigFile('{"Servers":{"a":{"PUBLICIP":"h","sshport":2222,"jumpHost":null,"extra":1}}}');
    expect(f.servers.a).toMatchObject({ publicIP: 'h', sshPort: 2222, sshUser: '' });
    expect(f.servers.a.jumpHost).toBeUndefined();
    expect(parseConfigFile('{}').servers).toEqual({});
    for (const bad of [
      'not json',
      '[]',
      '{"servers":{"a":{"sshPort":"22"}}}',
      '{"servers":{"a":{"sshPort":1.5}}}',
      '{"servers":{"a":{"publicIP":1}}}',
    ]) {
      expect(() => parseConfigFile(bad), bad).toThrow(/^failed to parse config: /);
    }
  });
});
