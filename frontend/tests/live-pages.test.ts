// The three pages on a fake back end in the window's shape: followed calls get their events through
// window.vornEvent in order, run rows show them live, and Cancel ends a call, which then shows as
// cancelled, not as failed.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp, defineComponent, h, nextTick, provide } from 'vue';
import { installLanguage } from '@/composables/language';
import StepInstall from '@/components/hub/StepInstall.vue';
import StepReboot from '@/components/hub/StepReboot.vue';
import ExecutionPhase from '@/components/ipchange/ExecutionPhase.vue';
import { WIZARD } from '@/components/hub/context';
import { useHubWizard, type HubWizard } from '@/hub/wizard';
import { useIPChange, type IPChange } from '@/ipchange/change';
import { rowsOf, loadProgress, restoreRows, PROGRESS_KEY } from '@/ipchange/steps';
import { endPreCheckSession, usePreCheck } from '@/precheck/page';
import { cancelRun } from '@/live/follow';

interface Pending {
  name: string;
  args: unknown[];
  id?: string;
  seq: number;
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

/** The program's side: answers some calls at once, holds the others until the test settles them. */
class FakeBackEnd {
  pending: Pending[] = [];
  cancels: string[] = [];
  at_once: Record<string, unknown> = { ConnectHub: null };

  call = (name: string, args: unknown[] = [], id?: string): Promise<unknown> => {
    if (name === 'CancelCall') {
      const id = String(args[0]);
      this.cancels.push(id);
      const c = this.pending.find((p) => p.id === id);
      if (!c) return Promise.resolve(false);
      this.pending.splice(this.pending.indexOf(c), 1);
      // the remote command ends, then the call answers as cancelled
      setTimeout(() => c.reject(new Error('操作已取消')), 0);
      return Promise.resolve(true);
    }
    if (name in this.at_once) return Promise.resolve(this.at_once[name]);
    return new Promise((resolve, reject) => this.pending.push({ name, args, id, seq: 0, resolve, reject }));
  };

  /** The call under way of that operation (the last one made). */
  running(name: string): Pending {
    const c = this.pending.filter((p) => p.name === name).at(-1);
    if (!c) throw new Error(`no ${name} under way; pending: ${this.pending.map((p) => p.name)}`);
    return c;
  }

  emit(name: string, ...events: Record<string, unknown>[]) {
    const c = this.running(name);
    for (const e of events) window.vornEvent!({ call: c.id, seq: ++c.seq, ...e });
  }

  answer(name: string, value: unknown) {
    const c = this.running(name);
    this.pending.splice(this.pending.indexOf(c), 1);
    c.resolve(value);
  }
}

const back = new FakeBackEnd();
beforeAll(() => {
  window.vorn = { call: back.call };
});

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
    await nextTick();
  }
};

function mount<T>(setup: () => T, render: () => ReturnType<typeof h>) {
  const root = document.createElement('div');
  document.body.append(root);
  let state!: T;
  const app = createApp(
    defineComponent({
      setup() {
        state = setup();
        return render;
      },
    }),
  );
  installLanguage(app);
  app.mount(root);
  return { root, state, unmount: () => (app.unmount(), root.remove()) };
}

const q = (root: Element, sel: string) => root.querySelector(sel) as HTMLElement | null;
const output = (root: Element) => q(root, '[data-testid=live-output]')?.textContent;

afterEach(() => {
  vi.restoreAllMocks();
  back.pending = [];
  back.cancels = [];
  localStorage.clear();
});

describe('Hub wizard rows', () => {
  function wizard(step = StepInstall) {
    let w!: HubWizard;
    const m = mount(
      () => {
        w = useHubWizard();
        provide(WIZARD, w);
        return w;
      },
      () => h(step),
    );
    return { ...m, w };
  }

  it('the download shows its bar, figures and output as events come, then its answer', async () => {
    const { root, unmount } = wizard();
    const row = q(root, '[data-testid=row-0]')!;
    q(row, '[data-testid=row-run]')!.click();
    await settle();
    expect(back.running('DownloadHubPackageChecked').id).toMatch(/^[0-9a-f]{32}$/);

    const MiB = 1024 ** 2;
    back.emit(
      'DownloadHubPackageChecked',
      { type: 'output', stream: 'stderr', text: 'Resolving 10.0.1.100...\n  5%\r' },
      { type: 'progress', done: 256 * MiB, total: 1024 * MiB, fraction: null, rate: 8 * MiB, phase: '下载' },
      { type: 'output', stream: 'stderr', text: ' 25%\r' },
    );
    await nextTick();
    expect(q(row, '[data-testid=live-fill]')!.style.width).toBe('25%');
    expect(q(row, '[data-testid=live-figures]')!.textContent).toContain('256 MiB / 1.00 GiB');
    expect(q(row, '[data-testid=live-figures]')!.textContent).toContain('8.00 MiB/s');
    expect(q(row, '[data-testid=live-phase]')!.textContent).toBe('下载');
    expect(output(row)).toBe('Resolving 10.0.1.100...\n 25%');

    back.emit('DownloadHubPackageChecked', {
      type: 'progress',
      done: 768 * MiB,
      total: 1024 * MiB,
      fraction: null,
      rate: null,
      phase: '下载',
    });
    await nextTick();
    expect(q(row, '[data-testid=live-fill]')!.style.width).toBe('75%');

    back.answer('DownloadHubPackageChecked', 'ab12');
    await settle();
    expect(q(row, '[data-testid=live-run]')).toBeNull();
    expect(row.className).toContain('success');
    expect(q(row, '[data-testid=row-output]')!.textContent).toContain('SHA-256: ab12');
    unmount();
  });

  it('cancelling a row that changes the Hub asks first; cancelled shows as cancelled, not failed', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    const { root, w, unmount } = wizard();
    const row = q(root, '[data-testid=row-4]')!;
    q(row, '[data-testid=row-run]')!.click();
    await settle();
    const call = back.running('ExecuteHubInstallStep');
    expect(call.args[0]).toBe(4);
    back.emit('ExecuteHubInstallStep', {
      type: 'output',
      stream: 'stdout',
      text: 'Writing inode tables: 3/8\b\b\b4/8',
    });
    await nextTick();
    expect(output(row)).toBe('Writing inode tables: 4/8');

    q(row, '[data-testid=live-cancel]')!.click(); // the operator says no
    await settle();
    expect(back.cancels).toEqual([]);
    q(row, '[data-testid=live-cancel]')!.click();
    await nextTick();
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(back.cancels).toEqual([call.id]);
    expect(q(row, '[data-testid=live-cancel]')!.hasAttribute('disabled')).toBe(true);

    await settle();
    expect(w.s.results[4]).toMatchObject({ success: false, cancelled: true, error: '' });
    expect(row.className).toContain('cancelled');
    expect(row.className).not.toContain('error');
    expect(q(row, '[data-testid=row-state]')!.textContent).toMatch(/^Cancelled \(/);
    expect(q(row, '[data-testid=row-error]')).toBeNull();
    // the wizard is free for the next row
    expect(w.hubCallRunning()).toBe(false);
    unmount();
  });

  it('the download is cancelled without asking', async () => {
    const confirm = vi.spyOn(window, 'confirm');
    const { root, unmount } = wizard();
    q(root, '[data-testid=row-0] [data-testid=row-run]')!.click();
    await settle();
    q(root, '[data-testid=row-0] [data-testid=live-cancel]')!.click();
    await settle();
    expect(confirm).not.toHaveBeenCalled();
    expect(q(root, '[data-testid=row-0]')!.className).toContain('cancelled');
    unmount();
  });

  it('the reboot counts down its wait for the Hub; cancelled, it can be sent again', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const { root, w, unmount } = wizard(StepReboot);
    q(root, '[data-testid=reboot]')!.click();
    await settle();
    back.emit('RebootHub', { type: 'countdown', seconds: 300, text: '等待 Hub 重启' });
    await nextTick();
    expect(q(root, '[data-testid=live-countdown]')!.textContent).toContain('等待 Hub 重启 — 5m 00s left');
    q(root, '[data-testid=live-cancel]')!.click();
    await settle();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(q(root, '[data-testid=reboot-cancelled]')!.textContent).toBe('Cancelled');
    expect(q(root, '[data-testid=reboot-message]')).toBeNull();
    expect(w.s.busy).toBe(false);
    expect(q(root, '[data-testid=reboot]')!.hasAttribute('disabled')).toBe(false);
    unmount();
  });

  it('the installer follow-up shows the log as it grows without a Cancel, and paces its calls', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
    try {
      const { root, w, unmount } = wizard();
      w.s.results[14] = { success: false, inProgress: true, duration: 0, output: '', error: '' };
      await vi.advanceTimersByTimeAsync(1000);
      const row = q(root, '[data-testid=row-14]')!;
      back.emit('CheckHubInstallStatus', { type: 'output', stream: 'stdout', text: 'installing pbxhub...\n' });
      await nextTick();
      expect(output(row)).toBe('installing pbxhub...\n');
      expect(q(row, '[data-testid=live-cancel]')).toBeNull();

      // it answered at once: the next waits out the minute
      back.answer('CheckHubInstallStatus', { success: false, in_progress: true, output: '', error: '', duration: 0 });
      await vi.advanceTimersByTimeAsync(58_000);
      expect(back.pending.filter((p) => p.name === 'CheckHubInstallStatus')).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(2_000);
      // one that followed the log past the minute: the next starts a second after
      await vi.advanceTimersByTimeAsync(90_000);
      back.answer('CheckHubInstallStatus', { success: false, in_progress: true, output: '', error: '', duration: 0 });
      await vi.advanceTimersByTimeAsync(1_000);
      expect(back.pending.filter((p) => p.name === 'CheckHubInstallStatus')).toHaveLength(1);
      unmount(); // leaving the wizard ends the follow-up's call
      await vi.advanceTimersByTimeAsync(0);
      expect(back.cancels).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('IP change rows', () => {
  // the passwords' panel of the page warns about its inputs' optional props: not what this is about
  beforeEach(() => void vi.spyOn(console, 'warn').mockImplementation(() => {}));

  function page() {
    let c!: IPChange;
    const m = mount(
      () => (c = useIPChange()),
      () => h(ExecutionPhase, { c }),
    );
    c.s.phase = 'execution';
    c.s.rows[0] = rowsOf('backup', [
      { stepId: '1.1', name: 'a', server: 'CM' },
      { stepId: '1.8', name: 'b', server: 'CM' },
      { stepId: '1.9', name: 'c', server: 'CM' },
    ]);
    return { ...m, c };
  }
  const result = (stepId: string) => ({
    stepId,
    name: '',
    server: 'CM',
    command: '',
    success: true,
    message: 'ok',
    output: '',
    error: '',
    startTime: '',
    endTime: '',
    duration: 1.5,
  });

  it('a step runs its rows live; a cancelled row stops the step and is kept as cancelled', async () => {
    const { root, c, unmount } = page();
    void c.runStep(0);
    await settle();
    expect(c.s.live?.key).toBe('backup/1.1');
    back.answer('ExecuteBackupStep', result('1.1'));
    await settle();

    expect(c.s.live?.key).toBe('backup/1.8');
    back.emit(
      'ExecuteBackupStep',
      { type: 'output', stream: 'stdout', text: 'mysqldump: 40%\r' },
      { type: 'output', stream: 'stdout', text: 'mysqldump: 80%\r' },
    );
    await nextTick();
    const live = q(root, '[data-testid="live-1.8"]')!;
    expect(output(live)).toBe('mysqldump: 80%');
    q(live, '[data-testid=live-cancel]')!.click(); // a backup: no question
    await settle();

    expect(c.s.rows[0].map((r) => r.status)).toEqual(['success', 'cancelled', 'pending']);
    expect(c.s.running).toBe(false);
    expect(q(root, '[data-testid="row-1.8"] [data-testid=row-status]')!.textContent).toBe('Cancelled');
    expect(q(root, '[data-testid="details-1.8"]')).toBeNull();
    // after a reload the row is still cancelled, and a new run of the step starts with it
    const kept = loadProgress(localStorage.getItem(PROGRESS_KEY));
    expect(restoreRows(rowsOf('backup', [{ stepId: '1.8', name: 'b', server: 'CM' }]), kept!)[0].status).toBe(
      'cancelled',
    );
    void c.runStep(0);
    await settle();
    expect(c.s.live?.key).toBe('backup/1.8');
    unmount();
  });

  it('a restart row shows its pause counting down, and asks before cancelling', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const { root, c, unmount } = page();
    c.progress.step = 5;
    c.s.rows[5] = rowsOf('restart', [{ stepId: '5.6', name: 'wait', server: 'Hub' }]);
    await nextTick();
    void c.runOne(5, 0);
    await settle();
    back.emit('ExecuteRestartStep', { type: 'countdown', seconds: 120, text: '等待 PCE 启动' });
    await nextTick();
    expect(q(root, '[data-testid=live-countdown]')!.textContent).toContain('等待 PCE 启动');
    expect(q(root, '[data-testid=live-countdown]')!.textContent).toMatch(/(2m 00s|1m 59s) left/);
    q(root, '[data-testid=live-cancel]')!.click();
    await settle();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(back.cancels).toEqual([]);
    back.answer('ExecuteRestartStep', result('5.6'));
    await settle();
    expect(c.s.rows[5][0].status).toBe('success');
    unmount();
  });
});

describe('pre-check servers', () => {
  afterEach(() => endPreCheckSession());

  it('a running server can be cancelled: it counts as not checked, not as failed', async () => {
    const p = usePreCheck();
    const entry = (name: string) => ({
      name,
      type: 'cm',
      publicIP: '10.0.0.1',
      privateIP: '',
      sshPort: 22,
      sshUser: 'root',
      sshPassword: 'pw',
      sudoPassword: '',
      domain: '',
      netmask: '',
      jumpVia: '',
    });
    p.list.value = [entry('a'), entry('b')];
    p.runAll();
    await settle();
    const run = p.runs.get('a');
    expect(run?.state === 'running' && run.live?.callId).toMatch(/^[0-9a-f]{32}$/);
    if (run?.state !== 'running' || !run.live) throw new Error('not running live');
    await cancelRun(run.live);
    back.running('RunPreCheck').reject(new Error('unreachable'));
    await settle();
    expect(p.runs.get('a')).toMatchObject({ state: 'cancelled' });
    expect(p.runs.get('b')).toMatchObject({ state: 'failed', error: 'unreachable' });
    expect(p.counts.value).toMatchObject({ total: 1, failed: 1, passed: 0, running: 0 });
  });
});
