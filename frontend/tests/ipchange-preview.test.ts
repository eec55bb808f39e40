// When the page offers the way back, and how a preview's steps are told apart.
import { describe, expect, it } from 'vitest';
import type { StepPreview } from '@/api';
import { afterRestore, previewCounts, previewState, restoreOffered, restoreReason, setLabel } from '@/ipchange/preview';
import { rowKey, type Progress, type Row, type RowStatus } from '@/ipchange/steps';

const row = (phase: Row['phase'], status: RowStatus): Row => ({ phase, stepId: 'x', name: '', server: 'CM', status });

describe('restoreOffered', () => {
  const backedUp = [row('backup', 'success'), row('backup', 'success')];
  it.each([
    ['nothing ran yet', [[row('backup', 'pending')]], false, false],
    ['backups done, nothing else', [backedUp, [row('serviceStop', 'pending')]], false, false],
    [
      'a backup failed: there is no set to go back to',
      [[row('backup', 'failed')], [row('configUpdate', 'failed')]],
      false,
      false,
    ],
    [
      'a step failed after the backups',
      [backedUp, [row('configUpdate', 'success'), row('database', 'failed')]],
      false,
      true,
    ],
    ['left half-way, not validated', [backedUp, [row('serviceStop', 'success')]], false, true],
    ['validated and nothing failed', [backedUp, [row('restart', 'success')]], true, false],
  ])('%s', (_what, rows, validated, offered) => {
    expect(restoreOffered(rows as Row[][], validated)).toBe(offered);
  });

  it('says "failed" only when a row failed; a change going well is offered the way back', () => {
    expect(restoreReason([backedUp, [row('configUpdate', 'success'), row('database', 'running')]])).toBe('wayBack');
    expect(restoreReason([backedUp, [row('serviceStop', 'success')]])).toBe('wayBack');
    expect(restoreReason([backedUp, [row('configUpdate', 'success'), row('database', 'failed')]])).toBe('failed');
  });
});

describe('a preview', () => {
  const p = (success: boolean, count: number): StepPreview => ({
    stepId: '4.1.1',
    name: '',
    server: 'CM',
    target: '/etc/profile',
    success,
    message: '',
    error: '',
    count,
    lines: [],
    rows: [],
  });
  it('tells a step that would change something from one that finds nothing and one that failed', () => {
    expect([p(true, 2), p(true, 0), p(false, 0)].map(previewState)).toEqual(['changes', 'nothing', 'failed']);
    expect(previewCounts([p(true, 2), p(true, 0), p(true, 0), p(false, 3)])).toEqual({
      changes: 1,
      nothing: 2,
      failed: 1,
    });
  });
  it('names a backup set by its folder and its time', () => {
    const l = setLabel(
      { path: '/var/backups/vorn-ipchange/20260315T102233.123Z', time: '2026-03-15T10:22:33.123Z', missing: [] },
      'en',
    );
    expect(l.name).toBe('20260315T102233.123Z');
    expect(l.time).toBe(new Date('2026-03-15T10:22:33.123Z').toLocaleString('en'));
  });
});

describe('afterRestore', () => {
  it('makes the undone rows pending again and forgets their outcomes; backups and stops stay', () => {
    const named = (phase: Row['phase'], stepId: string, status: RowStatus): Row => ({
      phase,
      stepId,
      name: '',
      server: 'CM',
      status,
      duration: 1,
    });
    const rows = [
      [named('backup', '1.1', 'success')],
      [],
      [named('serviceStop', '3.1.1', 'success')],
      [named('configUpdate', '4.1', 'success'), named('database', '4.5', 'failed')],
      [],
      [named('restart', '5.1', 'success'), named('watchdogRestore', '7.1', 'pending')],
      [],
    ];
    const outcomes = Object.fromEntries(
      rows
        .flat()
        .filter((r) => r.status !== 'pending')
        .map((r) => [rowKey(r), { success: r.status === 'success', duration: 1 }]),
    );
    const p: Progress = {
      step: 6,
      reached: 6,
      outcomes,
      overridden: [],
      dnsConfirmed: true,
      switched: true,
      validated: true,
    };
    const after = afterRestore(rows, p);
    expect(after.rows.flat().map((r) => `${r.stepId}:${r.status}`)).toEqual([
      '1.1:success',
      '3.1.1:success',
      '4.1:pending',
      '4.5:pending',
      '5.1:pending',
      '7.1:pending',
    ]);
    expect(Object.keys(after.progress.outcomes).sort()).toEqual(['backup/1.1', 'serviceStop/3.1.1']);
    expect(after.progress).toMatchObject({ step: 3, reached: 3, validated: false, switched: true });
    // a page that stood before the files and database step stays where it was
    expect(afterRestore(rows, { ...p, step: 2, reached: 2 }).progress).toMatchObject({ step: 2, reached: 2 });
  });
});
