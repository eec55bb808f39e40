// One running call as the page shows it while it runs: when it started, its output so far (the last
// lines, terminal-like), its latest progress, a planned pause counting down, the steps it went
// through, and whether a cancel was asked for. The events change it in place; the view reads it.
import type { CallEvent, ProgressEvent } from '@/bridge';
import { newScreen, writeScreen, type Screen } from './terminal';

/** Lines of output kept while a call runs (its answer has the whole output). */
export const KEPT_LINES = 200;

export interface LiveStep {
  id: string;
  name: string;
  state: 'running' | 'done' | 'failed';
}

export interface LiveRun {
  callId: string;
  /** when it started, on the clock of `now` (milliseconds) */
  since: number;
  screen: Screen;
  /** any output came */
  output: boolean;
  progress: Omit<ProgressEvent, 'call' | 'seq' | 'type'> | null;
  countdown: { until: number; seconds: number; text: string } | null;
  steps: LiveStep[];
  cancelling: boolean;
}

export function newRun(callId: string, now: number): LiveRun {
  return {
    callId,
    since: now,
    screen: newScreen(),
    output: false,
    progress: null,
    countdown: null,
    steps: [],
    cancelling: false,
  };
}

/** Takes one event in; `now` is the time it came (the countdown runs from there). */
export function applyEvent(run: LiveRun, e: CallEvent, now: number): void {
  switch (e.type) {
    case 'output':
      if (!e.text) return;
      writeScreen(run.screen, e.text, e.stream === 'stderr', KEPT_LINES);
      run.output = true;
      return;
    case 'progress':
      run.progress = { done: e.done, total: e.total, fraction: e.fraction, rate: e.rate, phase: e.phase };
      return;
    case 'countdown':
      run.countdown = { until: now + e.seconds * 1000, seconds: e.seconds, text: e.text };
      return;
    case 'step': {
      const known = run.steps.find((s) => s.id === e.id);
      if (known) Object.assign(known, { name: e.name || known.name, state: e.state });
      else run.steps.push({ id: e.id, name: e.name, state: e.state });
      // a pause belongs to the step it was in: a new step ends what is left of it
      if (e.state === 'running') run.countdown = null;
    }
  }
}

// ---- what the view shows --------------------------------------------------------------------------

/** A time span as 42s, 3m 05s or 2h 03m 05s (whole seconds, rounded down). */
export function spanText(ms: number): string {
  const secs = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  if (secs < 60) return `${secs}s`;
  if (secs < 3600) return `${Math.floor(secs / 60)}m ${two(secs % 60)}s`;
  return `${Math.floor(secs / 3600)}h ${two(Math.floor(secs / 60) % 60)}m ${two(secs % 60)}s`;
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

/** A byte count readable: 512 B, 1.5 KiB, 12.3 MiB, 2.05 GiB (three figures at most past a unit). */
export function bytesText(n: number): string {
  let v = Math.max(0, n);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${Math.round(v)} B`;
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(digits)} ${UNITS[u]}`;
}

export interface ProgressView {
  /** 0 to 100, or null when only a count is known (the bar shows motion, not a share) */
  percent: number | null;
  /** "12.3 MiB / 100 MiB", or what is known of it */
  amount: string;
  /** "1.20 MiB/s", or empty */
  rate: string;
  /** milliseconds left at the current rate, or null */
  left: number | null;
  phase: string;
}

/** How a progress event reads: the share from its fraction, else from done and total. */
export function progressView(p: NonNullable<LiveRun['progress']>): ProgressView {
  const share = p.fraction ?? (p.done !== null && p.total ? Math.min(1, p.done / p.total) : null);
  const amount =
    p.done !== null && p.total !== null
      ? `${bytesText(p.done)} / ${bytesText(p.total)}`
      : p.done !== null
        ? bytesText(p.done)
        : '';
  const left =
    p.rate && p.rate > 0 && p.done !== null && p.total !== null && p.total >= p.done
      ? ((p.total - p.done) / p.rate) * 1000
      : null;
  return {
    percent: share === null ? null : Math.floor(share * 1000) / 10,
    amount,
    rate: p.rate !== null ? `${bytesText(p.rate)}/s` : '',
    left,
    phase: p.phase,
  };
}

/** Whole seconds left of a planned pause (rounded up, never more than it lasts), 0 once it is over. */
export function countdownLeft(c: NonNullable<LiveRun['countdown']>, now: number): number {
  return Math.min(c.seconds, Math.max(0, Math.ceil((c.until - now) / 1000)));
}

/** True when a scrolled box shows its end (within a few pixels): new lines then keep it there. */
export function atBottom(box: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= 4;
}
