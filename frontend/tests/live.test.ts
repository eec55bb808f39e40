// A running call as the page shows it: output as a terminal shows it, fed in pieces; the state the
// events build; how progress, sizes, spans and pauses read; cancel.
import { describe, expect, it, vi } from 'vitest';
import type { CallEvent } from '@/bridge';
import { cancelRun } from '@/live/follow';
import { applyEvent, bytesText, countdownLeft, KEPT_LINES, newRun, progressView, spanText, atBottom } from '@/live/run';
import { newScreen, terminalText, writeScreen } from '@/live/terminal';

const lines = (s: ReturnType<typeof newScreen>) => s.lines.map((l) => l.text);

describe('terminal output', () => {
  it.each([
    ['plain lines', 'a\nb\n', ['a', 'b', '']],
    ['a carriage return rewrites the line', ' 10%\r 55%\r100%\ndone', ['100%', 'done']],
    ['a shorter rewrite leaves the rest, as on a terminal', 'abcdef\rXY', ['XYcdef']],
    ['CR LF is one line break', 'a\r\nb\r\n', ['a', 'b', '']],
    ['a backspace takes back the character before it', 'ab\b\bcd\n', ['cd', '']],
    ['a spinner drawn with backspaces', 'x |\b/\b-\b\\\b \n', ['x  ', '']],
    ['backspace at the start of a line does nothing', '\b\bz', ['z']],
    ['colour and cursor sequences are left out', '\x1b[1;32mOK\x1b[0m \x1b[2Kend', ['OK end']],
    ['characters outside the first plane count once', '🔑ab\b\b\bk', ['k']],
    ['Chinese text rewrites', '下载中 10%\r下载完成   ', ['下载完成   ']],
  ])('%s', (_, text, want) => {
    expect(lines(writeScreen(newScreen(), text))).toEqual(want);
    // the same when the text arrives one character (UTF-16 unit pairs kept) at a time
    const s = newScreen();
    for (const ch of text) writeScreen(s, ch);
    expect(lines(s)).toEqual(want);
  });

  it('pieces may split CR LF and escape sequences', () => {
    const s = newScreen();
    for (const piece of ['50%\r', '\n\x1b[', '0', 'mnext\r', '\n']) writeScreen(s, piece);
    expect(lines(s)).toEqual(['50%', 'next', '']);
  });

  it('marks lines that standard error wrote into and keeps only the last lines', () => {
    const s = newScreen();
    writeScreen(s, 'out\n');
    writeScreen(s, 'err\n', true);
    writeScreen(s, 'x', false, 2);
    expect(s.lines).toEqual([
      { text: 'err', err: true },
      { text: 'x', err: false },
    ]);
    expect(s.dropped).toBe(1);
  });

  it('terminalText shows a whole output the same way and leaves plain text alone', () => {
    expect(terminalText('Downloading\r 50%\r100%\nok\b\bOK')).toBe('100%loading\nOK');
    const plain = 'a\tb\n  c';
    expect(terminalText(plain)).toBe(plain);
  });
});

describe('a live run', () => {
  const ev = (e: Partial<CallEvent> & { type: CallEvent['type'] }, seq = 1) => ({ call: 'c', seq, ...e }) as CallEvent;

  it('takes output, progress, pauses and steps as they come', () => {
    const run = newRun('c', 1000);
    applyEvent(run, ev({ type: 'output', stream: 'stdout', text: 'Step 1\n 5%\r' }), 1100);
    applyEvent(run, ev({ type: 'output', stream: 'stderr', text: '80%\r' }), 1200);
    applyEvent(run, ev({ type: 'progress', done: 10, total: 100, fraction: null, rate: null, phase: 'p' }), 1300);
    applyEvent(run, ev({ type: 'progress', done: 80, total: 100, fraction: null, rate: 5, phase: 'q' }), 1400);
    applyEvent(run, ev({ type: 'step', id: '5.1', name: 'SBC', state: 'running' }), 1500);
    applyEvent(run, ev({ type: 'countdown', seconds: 30, text: '等待' }), 2000);
    applyEvent(run, ev({ type: 'step', id: '5.1', name: '', state: 'done' }), 2100);
    expect(run.screen.lines).toEqual([
      { text: 'Step 1', err: false },
      { text: '80%', err: true },
    ]);
    expect(run.progress).toEqual({ done: 80, total: 100, fraction: null, rate: 5, phase: 'q' });
    expect(run.steps).toEqual([{ id: '5.1', name: 'SBC', state: 'done' }]);
    expect(run.countdown).toEqual({ until: 32000, seconds: 30, text: '等待' });
    expect(countdownLeft(run.countdown!, 2000)).toBe(30);
    expect(countdownLeft(run.countdown!, 1500)).toBe(30); // a clock read before the event came
    expect(countdownLeft(run.countdown!, 31001)).toBe(1);
    expect(countdownLeft(run.countdown!, 40000)).toBe(0);
    // the next step starting ends what was left of the pause
    applyEvent(run, ev({ type: 'step', id: '5.2', name: 'Proxy', state: 'running' }), 2200);
    expect(run.countdown).toBeNull();
  });

  it(`keeps the last ${KEPT_LINES} lines of a long output`, () => {
    const run = newRun('c', 0);
    applyEvent(
      run,
      ev({ type: 'output', stream: 'stdout', text: Array.from({ length: 500 }, (_, i) => `l${i}\n`).join('') }),
      0,
    );
    expect(run.screen.lines).toHaveLength(KEPT_LINES);
    expect(run.screen.lines.at(-2)!.text).toBe('l499');
  });
});

describe('how it reads', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.50 KiB'],
    [12.34 * 1024 * 1024, '12.3 MiB'],
    [512 * 1024 * 1024, '512 MiB'],
    [2.5 * 1024 ** 4, '2.50 TiB'],
  ])('%d bytes read %s', (n, want) => expect(bytesText(n)).toBe(want));

  it.each([
    [999, '0s'],
    [42_000, '42s'],
    [185_000, '3m 05s'],
    [7_385_000, '2h 03m 05s'],
  ])('%d ms read %s', (ms, want) => expect(spanText(ms)).toBe(want));

  it.each([
    [
      'a fraction wins over the counts',
      { done: 1, total: 4, fraction: 0.5, rate: null },
      { percent: 50, amount: '1 B / 4 B', left: null },
    ],
    [
      'done and total give the share and, with a rate, the time left',
      { done: 256 * 1024 ** 2, total: 1024 ** 3, fraction: null, rate: 8 * 1024 ** 2 },
      { percent: 25, amount: '256 MiB / 1.00 GiB', rate: '8.00 MiB/s', left: 96_000 },
    ],
    [
      'a count without total: no share',
      { done: 3 * 1024 ** 2, total: null, fraction: null, rate: 1024 },
      { percent: null, amount: '3.00 MiB', rate: '1.00 KiB/s', left: null },
    ],
    ['a total of zero gives no share', { done: 0, total: 0, fraction: null, rate: null }, { percent: null }],
    [
      'nothing but a phase',
      { done: null, total: null, fraction: null, rate: null },
      { percent: null, amount: '', rate: '' },
    ],
    [
      'a share rounds down: 100% only when done',
      { done: 9999, total: 10000, fraction: null, rate: null },
      { percent: 99.9 },
    ],
  ])('progress: %s', (_, p, want) => {
    expect(progressView({ ...p, phase: '解压' })).toMatchObject({ phase: '解压', ...want });
  });

  it('a box shows its end when scrolled to within a few pixels of it', () => {
    expect(atBottom({ scrollTop: 796, scrollHeight: 1000, clientHeight: 200 })).toBe(true);
    expect(atBottom({ scrollTop: 700, scrollHeight: 1000, clientHeight: 200 })).toBe(false);
  });
});

describe('cancelRun', () => {
  it.each([
    ['told to end: stays cancelling until the answer', async () => true, true],
    ['none running any more: back as before', async () => false, false],
    ['the request failed: back as before', async () => Promise.reject(new Error('HTTP 502')), false],
  ])('%s', async (_, answer, cancelling) => {
    const run = newRun('c'.repeat(32), 0);
    const cancel = vi.fn(answer);
    const pending = cancelRun(run, cancel);
    expect(run.cancelling).toBe(true);
    // a second press while the first is under way asks nothing more
    await cancelRun(run, cancel);
    await pending;
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(cancel).toHaveBeenCalledWith('c'.repeat(32));
    expect(run.cancelling).toBe(cancelling);
  });
});
