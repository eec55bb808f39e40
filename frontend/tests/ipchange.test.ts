import { describe, expect, it } from 'vitest';
import { OPERATIONS, type IPChangeStepResult } from '@/api';
import {
  changeConfig,
  defaultForm,
  fieldOfRefusal,
  loadForm,
  missingFields,
  storedCopy,
  type IPChangeForm,
} from '@/ipchange/form';
import { validationReport } from '@/ipchange/report';
import {
  PHASE_OPERATIONS,
  STEPS,
  finishRow,
  loadProgress,
  newProgress,
  nextRow,
  recordRows,
  restoreRows,
  rowsOf,
  startRow,
  stepDone,
  storedProgress,
  type Row,
} from '@/ipchange/steps';

function filledForm(): IPChangeForm {
  const f = defaultForm();
  const at = { cm: '198.51.100.10', sbc: '198.51.100.11', proxy: '198.51.100.12' } as const;
  for (const k of ['cm', 'sbc', 'proxy'] as const) {
    f.servers[k].publicIP = at[k];
    f.servers[k].privateIP = `198.18.0.${k === 'cm' ? 10 : k === 'sbc' ? 11 : 12}`;
    f.servers[k].sshPassword = `pw-${k}`;
  }
  f.servers.hub.privateIP = '198.18.0.20';
  f.servers.hub.sshPassword = 'pw-hub';
  f.servers.sbc.domain = 'sbc.example.test';
  f.newIPs = { cm: '198.51.100.20', sbc: '198.51.100.21', proxy: '198.51.100.22' };
  f.mysqlPassword = 'db-secret';
  f.clusterName = 'lab-cluster';
  return f;
}

describe('the IP change form', () => {
  it('keeps no password in storage, and takes none from a stored or loaded copy', () => {
    const f = filledForm();
    const text = storedCopy(f);
    for (const secret of ['pw-cm', 'pw-sbc', 'pw-proxy', 'pw-hub', 'db-secret']) expect(text).not.toContain(secret);
    const back = loadForm(text);
    expect(back.servers.sbc.publicIP).toBe('198.51.100.11');
    expect(back.servers.sbc.domain).toBe('sbc.example.test');
    expect(back.newIPs).toEqual(f.newIPs);
    expect(back.clusterName).toBe('lab-cluster');
    // a hand-made file that carries passwords gives none of them to the form
    const handMade = JSON.parse(text);
    handMade.servers.cm.sshPassword = 'leak';
    handMade.mysqlPassword = 'leak';
    const loaded = loadForm(JSON.stringify(handMade));
    expect(loaded.servers.cm.sshPassword).toBe('');
    expect(loaded.mysqlPassword).toBe('');
    for (const bad of [null, '', 'not json', '[1,2]', '{"servers": 5}']) expect(loadForm(bad)).toEqual(defaultForm());
  });

  it('sends the Hub through the SBC as jump host, the old addresses defaulting to the public IPs', () => {
    const f = filledForm();
    f.oldIPs.proxy = '198.51.100.99';
    const cfg = changeConfig(f);
    expect(cfg.oldIPs).toEqual({ cm: '198.51.100.10', sbc: '198.51.100.11', proxy: '198.51.100.99' });
    expect(cfg.internalIPs).toEqual({
      cm: '198.18.0.10',
      sbc: '198.18.0.11',
      proxy: '198.18.0.12',
      hub: '198.18.0.20',
    });
    expect(cfg.domains).toEqual({ cm: '', sbc: 'sbc.example.test', proxy: '' });
    expect(cfg.hubServer).toMatchObject({ type: 'hub', publicIP: '', privateIP: '198.18.0.20', sshPassword: 'pw-hub' });
    expect(cfg.hubServer.jumpHost).toMatchObject({ type: 'sbc', publicIP: '198.51.100.11', sshPassword: 'pw-sbc' });
    // after the switch: every record and the jump host at the new addresses, the old ones unchanged
    const after = changeConfig(f, f.newIPs);
    expect([after.cmServer.publicIP, after.sbcServer.publicIP, after.proxyServer.publicIP]).toEqual([
      '198.51.100.20',
      '198.51.100.21',
      '198.51.100.22',
    ]);
    expect(after.hubServer.jumpHost?.publicIP).toBe('198.51.100.21');
    expect(after.oldIPs).toEqual(cfg.oldIPs);
  });

  it('names each required field left empty', () => {
    expect(missingFields(filledForm())).toEqual([]);
    const cases: [(f: IPChangeForm) => void, string[]][] = [
      [(f) => (f.servers.cm.publicIP = '  '), ['cm.publicIP']],
      [(f) => (f.servers.hub.sshPassword = ''), ['hub.sshPassword']],
      [(f) => (f.servers.hub.publicIP = ''), []], // the Hub has no public address
      [(f) => (f.servers.proxy.privateIP = ''), ['proxy.privateIP']],
      [(f) => ((f.newIPs.sbc = ''), (f.mysqlPassword = '')), ['newIPs.sbc', 'mysqlPassword']],
      [(f) => (f.oldIPs.cm = ''), []],
    ];
    for (const [change, want] of cases) {
      const f = filledForm();
      change(f);
      expect(missingFields(f)).toEqual(want);
    }
  });

  it("places the back end's refusal at the field it names", () => {
    const f = filledForm();
    const cases: [string, string | null][] = [
      ['invalid IP change configuration: newIPs.sbc: "x" is not a dotted IPv4 address', 'newIPs.sbc'],
      ['invalid IP change configuration: internalIPs.hub: "" is not a dotted IPv4 address', 'hub.privateIP'],
      // an old address left empty is the server's public IP
      ['invalid IP change configuration: oldIPs.proxy: 198.51.100.10 is also oldIPs.cm', 'proxy.publicIP'],
      [
        'invalid IP change configuration: newIPs.cm: 198.51.100.11 is the old address of another server (oldIPs.sbc)',
        'newIPs.cm',
      ],
      ['failed to dial: connection refused', null],
    ];
    for (const [error, field] of cases) expect(fieldOfRefusal(error, f)).toBe(field);
    f.oldIPs.proxy = '198.51.100.10';
    expect(fieldOfRefusal('invalid IP change configuration: oldIPs.proxy: 198.51.100.10 is also oldIPs.cm', f)).toBe(
      'oldIPs.proxy',
    );
  });
});

function result(stepId: string, success: boolean, extra: Partial<IPChangeStepResult> = {}): IPChangeStepResult {
  return {
    stepId,
    name: 'n',
    server: 'CM',
    command: 'sudo cp -rf a b',
    success,
    message: success ? 'ok' : 'failed',
    output: 'secret-looking output',
    error: success ? '' : 'exit status 1',
    startTime: '',
    endTime: '',
    duration: 1.25,
    ...extra,
  };
}

describe('the execution steps', () => {
  it('map the phases onto seven steps in the order of a change, each row phase with its own operation', () => {
    expect(STEPS.map((s) => [s.kind, ...s.phases])).toEqual([
      ['rows', 'backup'],
      ['dns'],
      ['rows', 'serviceStop'],
      ['rows', 'configUpdate', 'database'],
      ['switch'],
      ['rows', 'restart', 'watchdogRestore'],
      ['validate'],
    ]);
    for (const op of Object.values(PHASE_OPERATIONS)) {
      expect(OPERATIONS[op].args).toEqual(['IPChangeConfig', 'text']);
      expect(OPERATIONS[op].answer).toBe('IPChangeStepResult');
    }
  });

  it('take a row from pending through running to its outcome; a run goes on at the first row not done', () => {
    const rows: Row[] = rowsOf('backup', [
      { stepId: '1.1', name: 'a', server: 'CM' },
      { stepId: '1.2', name: 'b', server: 'CM' },
    ]);
    expect(rows.map((r) => r.status)).toEqual(['pending', 'pending']);
    expect(nextRow(rows)).toBe(0);
    rows[0] = finishRow(startRow(rows[0]), result('1.1', true));
    rows[1] = finishRow(startRow(rows[1]), result('1.2', false));
    expect(rows.map((r) => r.status)).toEqual(['success', 'failed']);
    expect(nextRow(rows)).toBe(1);
    expect(startRow(rows[1])).toMatchObject({ status: 'running', result: undefined });
    // a call that failed outright is a failed row carrying the error
    const rejected = finishRow(rows[1], { failed: 'not logged in' });
    expect(rejected).toMatchObject({
      status: 'failed',
      result: { success: false, error: 'not logged in', stepId: '1.2' },
    });
    rows[1] = finishRow(rows[1], result('1.2', true));
    expect(nextRow(rows)).toBe(-1);
    expect(stepDone(STEPS[0], rows, newProgress(), false)).toBe(true);
    expect(stepDone(STEPS[0], [], newProgress(), false)).toBe(false);
  });

  it('keep where the change stands across a reload: outcomes only, no output, command or secret', () => {
    const listed = rowsOf('restart', [
      { stepId: '5.1', name: 'a', server: 'SBC' },
      { stepId: '5.2', name: 'b', server: 'Proxy' },
      { stepId: '5.3', name: 'c', server: 'CM' },
    ]);
    const ran = [
      finishRow(listed[0], result('5.1', true)),
      finishRow(listed[1], result('5.2', false, { command: 'mysql -p******' })),
      startRow(listed[2]),
    ];
    const p = { ...recordRows(newProgress(), ran), step: 5, reached: 5, switched: true };
    const text = storedProgress(p);
    for (const never of ['secret-looking output', 'sudo', '******', 'exit status']) expect(text).not.toContain(never);
    const back = loadProgress(text)!;
    expect(back).toMatchObject({ step: 5, reached: 5, switched: true });
    const restored = restoreRows(listed, back);
    expect(restored.map((r) => r.status)).toEqual(['success', 'failed', 'pending']);
    expect(restored[0].duration).toBe(1.25);
    expect(nextRow(restored)).toBe(1);
    // the same stepId in another phase is another row
    expect(restoreRows(rowsOf('backup', [{ stepId: '5.1', name: 'x', server: 'CM' }]), back)[0].status).toBe('pending');
    for (const bad of [null, '', '{', '"x"', '[]']) expect(loadProgress(bad)).toBeNull();
    expect(loadProgress('{"step": 42, "reached": -1}')).toMatchObject({ step: 0, reached: 0 });
  });

  it('open the next step past DNS, switch and validation only when they answered or were confirmed', () => {
    const p = newProgress();
    const [, dns, , , sw, , val] = STEPS;
    expect(stepDone(dns, [], p, false)).toBe(false);
    expect(stepDone(dns, [], p, true)).toBe(true);
    expect(stepDone(dns, [], { ...p, dnsConfirmed: true }, false)).toBe(true);
    expect(stepDone(sw, [], p, true)).toBe(false);
    expect(stepDone(sw, [], { ...p, switched: true }, true)).toBe(true);
    expect(stepDone(val, [], { ...p, validated: true }, true)).toBe(true);
  });
});

describe('the validation report', () => {
  it('lists every server in page order with each check in the language shown', () => {
    const t = (key: string, v?: Record<string, unknown>) => `${key}${v ? JSON.stringify(v) : ''}`;
    const item = (name: string, ok: boolean) => ({
      name,
      process: 'nginx',
      ports: '80|443',
      minPort: 0,
      success: ok,
      message: 'raw',
      messageKey: ok ? 'checkPassed' : '',
    });
    const server = (name: string, ok: boolean) => ({
      serverType: name,
      serverName: `${name}-host`,
      success: ok,
      items: [item(`${name} web`, ok)],
      summary: `${name} done`,
      startTime: '',
      endTime: '',
      duration: 1,
    });
    const text = validationReport(
      {
        success: false,
        summary: '验证完成: 3/4',
        servers: {
          Hub: server('Hub', true),
          CM: server('CM', true),
          SBC: server('SBC', false),
          Proxy: server('Proxy', true),
        },
      },
      t,
      new Date('2026-01-02T03:04:05Z'),
    );
    expect(text.indexOf('[CM]')).toBeLessThan(text.indexOf('[SBC]'));
    expect(text.indexOf('[Proxy]')).toBeLessThan(text.indexOf('[Hub]'));
    expect(text).toContain(
      '✓ CM web (nginx:80|443) ipchange.validation.checkPassed{"ports":"80|443","process":"nginx"}',
    );
    expect(text).toContain('✗ SBC web (nginx:80|443) raw');
    expect(text).toContain('验证完成: 3/4');
  });
});
