import { describe, expect, it } from 'vitest';
import type { JournalRun } from '@/api';
import { durationText, outcomeTone, resumePoint, timeText } from '@/history/runs';

const run = (over: Partial<JournalRun>): JournalRun => ({
  id: 'r',
  kind: 'ipchange',
  cluster: 'demo',
  user: 'alice',
  start: '2026-12-16T06:18:35.123+08:00',
  end: '',
  durationMs: 0,
  outcome: 'interrupted',
  stepCount: 3,
  failedSteps: 0,
  lastOperation: 'ExecuteConfigUpdate',
  lastStepId: '4.2',
  lastStepName: 'x',
  ...over,
});

describe('history', () => {
  it.each([
    [0, '0ms'],
    [999, '999ms'],
    [12_400, '12s'],
    [185_000, '3m 05s'],
    [3_725_000, '1h 02m'],
    [-1, '-'],
  ])('reads %d ms as %s', (ms, want) => expect(durationText(ms)).toBe(want));

  it('shows a time in the zone it was written in', () => {
    expect(timeText('2026-12-16T06:18:35.123+08:00')).toBe('2026-12-16 06:18:35');
    expect(timeText('')).toBe('-');
  });

  it('tells the outcomes apart by tone', () => {
    expect(['success', 'succeeded', 'failed', 'interrupted', 'running', 'empty'].map(outcomeTone)).toEqual([
      'ok',
      'ok',
      'bad',
      'warn',
      'busy',
      'none',
    ]);
  });

  it('resumes an unfinished IP change at the page step of its last operation, and nothing else', () => {
    expect(resumePoint(run({}))).toEqual({ step: 4, phase: 'configUpdate', stepId: '4.2', stepName: 'x' });
    expect(resumePoint(run({ outcome: 'failed', lastOperation: 'ExecuteRestartStep' }))?.step).toBe(6);
    expect(resumePoint(run({ outcome: 'succeeded' }))).toBeNull();
    expect(resumePoint(run({ kind: 'hub', lastOperation: 'ExecuteHubInstallStep' }))).toBeNull();
    expect(resumePoint(run({ lastOperation: 'Unknown' }))).toBeNull();
  });
});
