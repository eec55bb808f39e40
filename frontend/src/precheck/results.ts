// How a server's pre-check reads on the page and in the report.
import type { PreCheckItem, PreCheckResult } from '@/api';
import type { LiveRun } from '@/live/run';

/** The nineteen checks in the order the back end runs them. */
export const CHECK_NAMES = [
  'swap',
  'kernel',
  'ubuntu',
  'network',
  'cpu',
  'memory',
  'ram',
  'disk',
  'block',
  'locale',
  'sse42',
  'sudo',
  'history',
  'ulimit',
  'gui',
  'bandwidth',
  'secureboot',
  'fstab',
  'firewall',
] as const;

/** One server's state in the page's run. */
export type ServerRun =
  | { state: 'queued' }
  | { state: 'running'; since: number; live?: LiveRun }
  | { state: 'done'; result: PreCheckResult }
  | { state: 'failed'; error: string; seconds: number }
  | { state: 'cancelled'; seconds: number };

/** Passed items out of all, as a whole percentage; 0 for a server with no items. */
export function passRate(r: Pick<PreCheckResult, 'passedItems' | 'totalItems'>): number {
  return r.totalItems > 0 ? Math.round((r.passedItems / r.totalItems) * 100) : 0;
}

const STATUS_KEYS: Record<string, string> = {
  success: 'precheck.statusSuccess',
  warning: 'precheck.statusWarning',
  error: 'precheck.statusError',
  info: 'precheck.statusInfo',
};

/** The language key of an item's status; an unknown status is shown as it is (null). */
export const statusKey = (status: string): string | null => STATUS_KEYS[status] ?? null;

/** The language key of a check's name; a check the page does not know is shown by its own name. */
export const checkKey = (name: string): string | null =>
  (CHECK_NAMES as readonly string[]).includes(name) ? `precheckItems.${name}` : null;

/** The items that call for the operator's attention: errors first, then warnings. */
export function attention(items: readonly PreCheckItem[]): PreCheckItem[] {
  return [...items.filter((i) => i.status === 'error'), ...items.filter((i) => i.status === 'warning')];
}

export interface RunTally {
  total: number;
  queued: number;
  running: number;
  passed: number;
  failed: number;
}

/**
 * Counts over a run: failed takes both servers that failed their checks and unreachable ones; a
 * cancelled server counts as one not checked.
 */
export function tally(runs: Iterable<ServerRun | undefined>): RunTally {
  const t: RunTally = { total: 0, queued: 0, running: 0, passed: 0, failed: 0 };
  for (const r of runs) {
    if (!r || r.state === 'cancelled') continue;
    t.total++;
    if (r.state === 'queued') t.queued++;
    else if (r.state === 'running') t.running++;
    else if (r.state === 'done' && r.result.success) t.passed++;
    else t.failed++;
  }
  return t;
}

/** A server to check again after a run: its checks failed, or it could not be checked at all. */
export function failedRun(r: ServerRun | undefined): boolean {
  return r?.state === 'failed' || (r?.state === 'done' && !r.result.success);
}

/**
 * The servers "Re-run failed" takes, in the list's order: those whose last run failed; nothing
 * while any server waits or is under way (the run is not over).
 */
export function rerunTargets(names: readonly string[], runs: ReadonlyMap<string, ServerRun>): string[] {
  if (names.some((n) => ['queued', 'running'].includes(runs.get(n)?.state ?? ''))) return [];
  return names.filter((n) => failedRun(runs.get(n)));
}

/** The required checks that failed (the ones that make a server fail), in their order. */
export function failedRequired(result: Pick<PreCheckResult, 'items'>): PreCheckItem[] {
  return result.items.filter((i) => i.required && i.status === 'error');
}
