// When the page offers the way back, and how a preview's steps are told apart.
import { describe, expect, it } from 'vitest';
import type { StepPreview } from '@/api';
import { previewCounts, previewState, restoreOffered, setLabel } from '@/ipchange/preview';
import type { Row, RowStatus } from '@/ipchange/steps';

const row = (phase: Row['phase'], status: RowStatus): Row => ({ phase, stepId: 'x', name: '', server: 'CM', status });

describe('restoreOffered', () => {
  const backedUp = [row('backup', 'success'), row('backup', 'success')];
  it.each([
    ['nothing ran yet', [[row('backup', 'pending')]], false, false],
    ['backups done, nothing else', [backedUp, [row('serviceStop', 'pending')]], false, false],
    ['a backup failed: there is no set to go back to', [[row('backup', 'failed')], [row('configUpdate', 'failed')]], false, false],
    ['a step failed after the backups', [backedUp, [row('configUpdate', 'success'), row('database', 'failed')]], false, true],
    ['left half-way, not validated', [backedUp, [row('serviceStop', 'success')]], false, true],
    ['validated and nothing failed', [backedUp, [row('restart', 'success')]], true, false],
  ])('%s', (_what, rows, validated, offered) => {
    expect(restoreOffered(rows as Row[][], validated)).toBe(offered);
  });
});

describe('a preview', () => {
  const p = (success: boolean, count: number): StepPreview => ({
    stepId: '4.1.1', name: '', server: 'CM', target: '/etc/profile', success, message: '', error: '', count, lines: [], rows: [],
  });
  it('tells a step that would change something from one that finds nothing and one that failed', () => {
    expect([p(true, 2), p(true, 0), p(false, 0)].map(previewState)).toEqual(['changes', 'nothing', 'failed']);
    expect(previewCounts([p(true, 2), p(true, 0), p(true, 0), p(false, 3)])).toEqual({ changes: 1, nothing: 2, failed: 1 });
  });
  it('names a backup set by its folder and its time', () => {
    const l = setLabel({ path: '/var/backups/vorn-ipchange/20260315T102233.123Z', time: '2026-03-15T10:22:33.123Z', missing: [] }, 'en');
    expect(l.name).toBe('20260315T102233.123Z');
    expect(l.time).toBe(new Date('2026-03-15T10:22:33.123Z').toLocaleString('en'));
  });
});
