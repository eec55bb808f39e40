// The history tab's pure parts: how a run's times, outcomes and steps read, the report's file
// name, and where an interrupted IP change goes on.
import type { JournalRun, JournalStep } from '@/api';

/** A duration as the list shows it: 850ms, 12s, 3m 05s, 1h 02m. */
export function durationText(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return '-';
  if (ms < 1000) return `${Math.round(ms)}ms`;
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  const pad = (n: number) => String(n).padStart(2, '0');
  if (s < 3600) return `${Math.floor(s / 60)}m ${pad(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${pad(Math.floor((s % 3600) / 60))}m`;
}

/** An RFC 3339 time as "YYYY-MM-DD HH:MM:SS" in the time zone it was written in. */
export function timeText(rfc3339: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/.exec(rfc3339);
  return m ? `${m[1]} ${m[2]}` : rfc3339 || '-';
}

/** The tone of an outcome: the colour it is shown in. */
export function outcomeTone(outcome: string): 'ok' | 'bad' | 'warn' | 'busy' | 'none' {
  switch (outcome) {
    case 'success':
    case 'succeeded':
      return 'ok';
    case 'failed':
      return 'bad';
    case 'interrupted':
      return 'warn';
    case 'running':
      return 'busy';
    default:
      return 'none';
  }
}

/** The file name of a run's exported report. */
export function reportFileName(run: JournalRun): string {
  return `vorn-run-${run.id}.txt`;
}

/** The IP change page's step (1 to 7) and phase for each changing operation. */
const PLACE_OF_OPERATION: Record<string, { step: number; phase: string }> = {
  ExecuteAllBackups: { step: 1, phase: 'backup' },
  ExecuteBackupStep: { step: 1, phase: 'backup' },
  StopCMServices: { step: 3, phase: 'serviceStop' },
  StopClusterServices: { step: 3, phase: 'serviceStop' },
  ExecuteServiceStep: { step: 3, phase: 'serviceStop' },
  UpdateAllConfigs: { step: 4, phase: 'configUpdate' },
  ExecuteConfigUpdate: { step: 4, phase: 'configUpdate' },
  UpdateDatabase: { step: 4, phase: 'database' },
  ExecuteDatabaseUpdate: { step: 4, phase: 'database' },
  SwitchToNewIP: { step: 5, phase: 'switch' },
  RestartAllServices: { step: 6, phase: 'restart' },
  ExecuteRestartStep: { step: 6, phase: 'restart' },
  RestoreWatchdog: { step: 6, phase: 'watchdogRestore' },
  ExecuteWatchdogStep: { step: 6, phase: 'watchdogRestore' },
};

export interface ResumePoint {
  /** the IP change page's step, 1 to 7 */
  step: number;
  phase: string;
  stepId: string;
  stepName: string;
}

/**
 * Where an IP change that did not finish goes on: the page's step and the row it was interrupted
 * at (or that failed last). Null for a run of another kind or one that ended well.
 */
export function resumePoint(run: JournalRun): ResumePoint | null {
  if (run.kind !== 'ipchange' || (run.outcome !== 'interrupted' && run.outcome !== 'failed')) return null;
  const place = PLACE_OF_OPERATION[run.lastOperation];
  if (!place) return null;
  return { ...place, stepId: run.lastStepId, stepName: run.lastStepName };
}

/** The steps that failed or were interrupted, for the run's summary line. */
export function troubledSteps(steps: readonly JournalStep[]): JournalStep[] {
  return steps.filter((s) => s.outcome === 'failed' || s.outcome === 'interrupted');
}
