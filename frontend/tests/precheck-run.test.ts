// The pre-check run: a bounded number of servers at once with results arriving one by one, the pass
// rate and counts, and the report's text.
import { describe, expect, it, vi } from 'vitest';
import type { PreCheckItem, PreCheckResult } from '@/api';
import { createPool, type Outcome } from '@/precheck/queue';
import { reportText } from '@/precheck/report';
import { CHECK_NAMES, failedRequired, passRate, rerunTargets, tally, type ServerRun } from '@/precheck/results';

/** Work whose calls stay open until the test settles them. */
function heldWork() {
  const open = new Map<string, { resolve: (v: string) => void; reject: (e: Error) => void }>();
  let peak = 0;
  const work = (name: string) =>
    new Promise<string>((resolve, reject) => {
      open.set(name, { resolve, reject });
      peak = Math.max(peak, open.size);
    });
  const settle = async (name: string, fail = false) => {
    const w = open.get(name)!;
    open.delete(name);
    if (fail) w.reject(new Error(`${name} unreachable`));
    else w.resolve(`${name} done`);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { work, open, settle, peak: () => peak };
}

describe('bounded queue', () => {
  it('runs at most the limit at once, starts the next as one settles, reports each as it settles', async () => {
    const h = heldWork();
    const seen: [string, Outcome<string>][] = [];
    const pool = createPool(2, h.work, { settled: (name, o) => seen.push([name, o]) });
    ['a', 'b', 'c', 'd', 'e'].forEach((n) => pool.add(n));
    expect([...h.open.keys()]).toEqual(['a', 'b']);
    expect([pool.running, pool.waiting]).toEqual([2, 3]);

    await h.settle('b', true); // a failure frees its place and holds up nobody
    expect(seen).toEqual([['b', { ok: false, error: new Error('b unreachable') }]]);
    expect([...h.open.keys()]).toEqual(['a', 'c']);
    await h.settle('c');
    await h.settle('d');
    expect(seen.map(([n]) => n)).toEqual(['b', 'c', 'd']);
    expect([...h.open.keys()]).toEqual(['a', 'e']);

    const idle = pool.idle();
    await h.settle('e');
    await h.settle('a');
    await idle;
    expect(seen.map(([n]) => n)).toEqual(['b', 'c', 'd', 'e', 'a']);
    expect(h.peak()).toBe(2);
  });

  it('takes items added during a run in the same bound, never the same item twice', async () => {
    const h = heldWork();
    const pool = createPool(2, h.work);
    expect(pool.add('a')).toBe(true);
    expect(pool.add('a')).toBe(false);
    pool.add('b');
    pool.add('c');
    expect(pool.add('c')).toBe(false);
    expect(h.peak()).toBe(2);
    await h.settle('a');
    expect([...h.open.keys()]).toEqual(['b', 'c']);
  });

  it('drops the waiting items on clear; those under way finish and idle resolves', async () => {
    const h = heldWork();
    const pool = createPool(1, h.work);
    ['a', 'b', 'c'].forEach((n) => pool.add(n));
    expect(pool.clear()).toEqual(['b', 'c']);
    const idle = pool.idle();
    await h.settle('a');
    await idle;
    expect([pool.running, pool.waiting, h.open.size]).toEqual([0, 0, 0]);
  });

  it('goes on when the view fails to take a result, and says so on the console', async () => {
    const h = heldWork();
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const pool = createPool(1, h.work, {
      settled: () => {
        throw new Error('view gone');
      },
    });
    pool.add('a');
    pool.add('b');
    await h.settle('a');
    expect([...h.open.keys()]).toEqual(['b']);
    expect(logged).toHaveBeenCalledWith('pre-check result not shown:', new Error('view gone'));
    logged.mockRestore();
  });
});

const item = (id: number, status: string, over: Partial<PreCheckItem> = {}): PreCheckItem => ({
  id,
  name: CHECK_NAMES[id - 1],
  status,
  message: `m${id}`,
  output: '',
  required: false,
  autoFix: false,
  fixMessage: '',
  error: '',
  ...over,
});

function result(over: Partial<PreCheckResult> = {}): PreCheckResult {
  const items = CHECK_NAMES.map((_, i) => item(i + 1, 'info'));
  items[0] = item(1, 'warning', { message: 'Swap未关闭，建议关闭', output: 'Total swap: 1024 KB', required: true });
  return {
    serverType: 'cm',
    serverName: 'cm (198.51.100.10)',
    success: true,
    totalItems: 19,
    passedItems: 18,
    items,
    startTime: '',
    endTime: '',
    duration: 3,
    ...over,
  };
}

describe('pass rate and counts', () => {
  it.each([
    [18, 19, 95],
    [19, 19, 100],
    [0, 19, 0],
    [0, 0, 0],
    [1, 3, 33],
  ])('%i of %i passed is %i%', (passedItems, totalItems, want) => {
    expect(passRate({ passedItems, totalItems })).toBe(want);
  });

  it('counts an unreachable server and one failing its checks as failed', () => {
    const runs: (ServerRun | undefined)[] = [
      { state: 'queued' },
      { state: 'running', since: 0 },
      { state: 'done', result: result() },
      { state: 'done', result: result({ success: false }) },
      { state: 'failed', error: 'x', seconds: 1 },
      undefined,
    ];
    expect(tally(runs)).toEqual({ total: 5, queued: 1, running: 1, passed: 1, failed: 2 });
  });
});

describe('re-run failed', () => {
  const passed: ServerRun = { state: 'done', result: result() };
  const failedChecks: ServerRun = { state: 'done', result: result({ success: false }) };
  const unreachable: ServerRun = { state: 'failed', error: 'connect: connection refused', seconds: 0 };
  const cancelled: ServerRun = { state: 'cancelled', seconds: 2 };

  it.each([
    [
      "the failed and the unreachable, in the list's order",
      { a: failedChecks, b: passed, c: unreachable, d: cancelled },
      ['a', 'c'],
    ],
    ['nothing when every server passed or was never checked', { a: passed, c: cancelled }, []],
    ['nothing while a server still waits', { a: failedChecks, b: { state: 'queued' } }, []],
    ['nothing while a server is under way', { a: unreachable, b: { state: 'running', since: 0 } }, []],
  ] as [string, Record<string, ServerRun>, string[]][])('takes %s', (_, runs, want) => {
    expect(rerunTargets(['a', 'b', 'c', 'd', 'e'], new Map(Object.entries(runs)))).toEqual(want);
  });

  it('names the required checks that failed, not the warnings or the optional ones', () => {
    const r = result({ success: false });
    r.items[9] = item(10, 'error', { required: true, message: '语言环境不是UTF-8编码' });
    r.items[10] = item(11, 'error', { required: true, message: 'CPU不支持SSE4.2' });
    r.items[11] = item(12, 'error', { required: false });
    expect(failedRequired(r).map((i) => [i.name, i.message])).toEqual([
      ['locale', '语言环境不是UTF-8编码'],
      ['sse42', 'CPU不支持SSE4.2'],
    ]);
  });
});

describe('report', () => {
  const servers = [
    { name: 'cm', address: '198.51.100.10', run: { state: 'done', result: result() } as ServerRun },
    {
      name: 'dead',
      address: '127.0.0.1:1',
      run: {
        state: 'failed',
        error: 'failed to create pre-check checker: failed to create SSH executor: refused',
        seconds: 0,
      } as ServerRun,
    },
    { name: 'later', address: '198.51.100.12', run: undefined },
  ];

  it('names every server and, for each checked one, every check with its status and message', () => {
    const text = reportText(servers, 'en', 'T');
    const lines = text.split('\n');
    expect(lines.slice(0, 5)).toEqual([
      'Server Pre-check Report',
      '='.repeat(43),
      'Time: T',
      'Servers: 3, passed: 1, failed: 1, not checked: 1',
      '='.repeat(43),
    ]);
    expect(text).toContain(
      '\n1. cm - cm (198.51.100.10)\n   Result: ✓ Passed\n   Pass Rate: 18/19 (95%)\n   Duration: 3 seconds\n',
    );
    expect(text).toContain(
      '   1. Swap Status Check [swap] (required): Warning - Swap未关闭，建议关闭\n      Output:\n      Total swap: 1024 KB\n',
    );
    expect(text).toContain('   19. Firewall Status [firewall]: Info - m19\n');
    for (const name of CHECK_NAMES) expect(text).toContain(`[${name}]`);
    expect(text).toContain(
      '\n2. dead - 127.0.0.1:1\n   Result: ✗ Failed\n   Error: failed to create pre-check checker: failed to create SSH executor: refused\n',
    );
    expect(text).toContain('\n3. later - 198.51.100.12\n   Result: - Not checked\n');
    expect(text.endsWith('\n')).toBe(true);
  });

  it("is in Chinese when Chinese is shown, the servers' own texts unchanged", () => {
    const text = reportText(servers.slice(0, 1), 'zh', 'T');
    expect(text).toContain('服务器预检查报告\n');
    expect(text).toContain('   通过率: 18/19 (95%)\n   耗时: 3 秒\n');
    expect(text).toContain('   1. Swap状态检查 [swap] (必需): 警告 - Swap未关闭，建议关闭\n');
  });

  it('shows an unknown check or status by its own name', () => {
    const odd = result({ items: [item(1, 'odd', { name: 'newcheck', error: 'boom' })], totalItems: 1, passedItems: 0 });
    const text = reportText([{ name: 'x', address: 'a', run: { state: 'done', result: odd } }], 'en', 'T');
    expect(text).toContain('   1. newcheck: odd - m1\n      Error: boom\n');
  });
});
