// What the page makes of a phase's preview and when it offers the way back from the backups.
import type { BackupSetInfo, StepPreview } from '@/api';
import { STEPS, rowKey, type Phase, type Progress, type Row } from './steps';

/** The phases of the execution step that have a preview, with the operation that makes it. */
export const PREVIEW_OPERATIONS = {
  configUpdate: 'PreviewAllConfigs',
  database: 'PreviewDatabase',
} as const;
export type PreviewPhase = keyof typeof PREVIEW_OPERATIONS;

export type PreviewState = 'changes' | 'nothing' | 'failed';

/** A step's preview: it would change something, nothing, or it could not be made. */
export function previewState(p: StepPreview): PreviewState {
  if (!p.success) return 'failed';
  return p.count > 0 ? 'changes' : 'nothing';
}

/** How many steps of a preview would change something, find nothing, could not be made. */
export function previewCounts(previews: StepPreview[]): Record<PreviewState, number> {
  const n = { changes: 0, nothing: 0, failed: 0 };
  for (const p of previews) n[previewState(p)] += 1;
  return n;
}

/**
 * The restore is offered once the backups are done and the change then failed (a row failed) or
 * was left before it was validated (the operator stops; a reload keeps the outcomes).
 */
export function restoreOffered(rows: Row[][], validated: boolean): boolean {
  const all = rows.flat();
  const backups = all.filter((r) => r.phase === 'backup');
  if (!backups.length || backups.some((r) => r.status !== 'success')) return false;
  const changed = all.filter((r) => r.phase !== 'backup' && r.status !== 'pending');
  return changed.length > 0 && (!validated || all.some((r) => r.status === 'failed'));
}

/**
 * Why the restore is offered: a row failed, or the change is under way (or was left) with no
 * failure so far and the restore is the way back until it is validated.
 */
export function restoreReason(rows: Row[][]): 'failed' | 'wayBack' {
  return rows.flat().some((r) => r.status === 'failed') ? 'failed' : 'wayBack';
}

/** The set as the confirm names it: its folder's last part and its time in the page's time zone. */
export function setLabel(set: BackupSetInfo, locale: string): { name: string; time: string } {
  const name = set.path.slice(set.path.lastIndexOf('/') + 1);
  const at = new Date(set.time);
  const time = Number.isNaN(at.getTime()) ? set.time : at.toLocaleString(locale);
  return { name, time };
}

/**
 * What a restore undoes: the files and the tables, and with them what was built on them (the
 * restarts and the watchdog ran on the changed files). Their rows are to be run again.
 */
export const RESTORE_UNDOES: readonly Phase[] = ['configUpdate', 'database', 'restart', 'watchdogRestore'];

/**
 * The page after a restore that put something back: the rows of the phases it undid are pending
 * again (their kept outcomes forgotten, so that Execute All runs them), the change is no longer
 * validated, and the page goes back to the first step that holds such rows. The backups and the
 * stopped services stay as they were.
 */
export function afterRestore(rows: Row[][], p: Progress): { rows: Row[][]; progress: Progress } {
  const undone = (r: Row) => RESTORE_UNDOES.includes(r.phase);
  const outcomes = { ...p.outcomes };
  for (const r of rows.flat()) if (undone(r)) delete outcomes[rowKey(r)];
  const first = STEPS.findIndex((s) => s.phases.some((ph) => RESTORE_UNDOES.includes(ph)));
  return {
    rows: rows.map((step) =>
      step.map((r) => (undone(r) ? { ...r, status: 'pending' as const, result: undefined, duration: undefined } : r)),
    ),
    progress: { ...p, outcomes, validated: false, step: Math.min(p.step, first), reached: Math.min(p.reached, first) },
  };
}
