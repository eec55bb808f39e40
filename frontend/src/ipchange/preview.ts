// What the page makes of a phase's preview and when it offers the way back from the backups.
import type { BackupSetInfo, StepPreview } from '@/api';
import type { Row } from './steps';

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

/** The set as the confirm names it: its folder's last part and its time in the page's time zone. */
export function setLabel(set: BackupSetInfo, locale: string): { name: string; time: string } {
  const name = set.path.slice(set.path.lastIndexOf('/') + 1);
  const at = new Date(set.time);
  const time = Number.isNaN(at.getTime()) ? set.time : at.toLocaleString(locale);
  return { name, time };
}
