// The execution phase: the seven steps, the back end's phases each shows as rows, the state of a
// row, when a step is done, and what is kept of it across a reload (outcomes only: no output, no
// command, no secret).
import type { IPChangeStepResult, PhaseStep } from '@/api';

/** The back end's phases whose tables the page runs row by row, with the operation of one row. */
export const PHASE_OPERATIONS = {
  backup: 'ExecuteBackupStep',
  serviceStop: 'ExecuteServiceStep',
  configUpdate: 'ExecuteConfigUpdate',
  database: 'ExecuteDatabaseUpdate',
  restart: 'ExecuteRestartStep',
  watchdogRestore: 'ExecuteWatchdogStep',
} as const;
export type Phase = keyof typeof PHASE_OPERATIONS;

/**
 * Whether cancelling a row of the phase asks first: every phase but the backups changes the
 * servers (services, files, the database); a backup only writes copies that a new run writes again.
 */
export const CANCEL_ASKS: Record<Phase, boolean> = {
  backup: false,
  serviceStop: true,
  configUpdate: true,
  database: true,
  restart: true,
  watchdogRestore: true,
};

export type StepKind = 'rows' | 'dns' | 'switch' | 'validate';

export interface StepDef {
  /** 1 to 7: ipchange.step<n> and ipchange.step<n>Title */
  n: number;
  kind: StepKind;
  /** the phases whose rows the step shows, in this order */
  phases: readonly Phase[];
}

/** The seven steps in the order of a change. */
export const STEPS: readonly StepDef[] = [
  { n: 1, kind: 'rows', phases: ['backup'] },
  { n: 2, kind: 'dns', phases: [] },
  { n: 3, kind: 'rows', phases: ['serviceStop'] },
  { n: 4, kind: 'rows', phases: ['configUpdate', 'database'] },
  { n: 5, kind: 'switch', phases: [] },
  { n: 6, kind: 'rows', phases: ['restart', 'watchdogRestore'] },
  { n: 7, kind: 'validate', phases: [] },
];

/** The steps that change addresses: those after the switch reach the servers at the new ones. */
export const SWITCH_STEP = STEPS.findIndex((s) => s.kind === 'switch');

// ---- rows ------------------------------------------------------------------------------------------

export type RowStatus = 'pending' | 'running' | 'success' | 'failed' | 'cancelled';

export interface Row {
  phase: Phase;
  stepId: string;
  /** the back end's own name of the row */
  name: string;
  server: string;
  status: RowStatus;
  /** the last answer of this page's life; a row restored after a reload has none */
  result?: IPChangeStepResult;
  /** seconds, also kept across a reload */
  duration?: number;
}

export function rowsOf(phase: Phase, steps: PhaseStep[]): Row[] {
  return steps.map((s) => ({ phase, stepId: s.stepId, name: s.name, server: s.server, status: 'pending' }));
}

/** The language key of a row's label, where the tables have one; else the back end's name is shown. */
const ROW_KEYS: Record<string, string> = {
  '1.1': 'backupClusterConfig',
  '1.2': 'backupCMConfig',
  '1.3': 'backupSBCConfig',
  '1.4': 'backupProxyConfig',
  '1.5': 'backupSystemVars',
  '1.6': 'backupNginxConfig',
  '1.7': 'backupRocketMQConfig',
  '1.8': 'backupCMDatabase',
  '3.1.1': 'stopDMServer',
  '3.1.2': 'stopWatchdog',
  '3.2.1': 'stopWatchdog',
  '3.2.2': 'stopClusterService',
  '3.2.3': 'stopJavaService',
  '3.2.4': 'stopWatchdog',
  '3.2.5': 'stopClusterService',
  '3.2.6': 'stopJavaService',
  '3.2.7': 'stopWatchdog',
  '3.2.8': 'stopClusterService',
  '3.2.9': 'stopJavaService',
  '4.1': 'updateCMConfig',
  '4.2': 'updateClusterConfig',
  '4.3': 'updateSBCConfig',
  '4.4': 'updateProxyConfig',
  '4.5': 'updateDatabase',
  '5.1': 'restartSBCCluster',
  '5.2': 'restartProxyCluster',
  '5.3': 'restartDMServer',
  '5.4': 'restartJavaSBC',
  '5.5': 'restartJavaHub',
  '5.6': 'waitPCEStartup',
  '5.7': 'restartSBCCluster',
  '5.8': 'restartProxyCluster',
  '7.1': 'restoreCMWatchdog',
  '7.2': 'enableWatchdogSBC',
  '7.3': 'enableWatchdogProxy',
  '7.4': 'enableWatchdogHub',
};

// The restore's rows (their texts are the page's own, beside the preview's).
const RESTORE_KEYS: Record<string, string> = {
  '9.1': 'restoreClusterConfig',
  '9.2': 'restoreCMConfig',
  '9.3': 'restoreSBCConfig',
  '9.4': 'restoreProxyConfig',
  '9.5': 'restoreSystemVars',
  '9.6': 'restoreNginxConfig',
  '9.7': 'restoreRocketMQConfig',
  '9.8': 'restoreCMDatabase',
};

export function rowLabelKey(stepId: string): string | null {
  if (ROW_KEYS[stepId]) return `ipchange.${ROW_KEYS[stepId]}`;
  return RESTORE_KEYS[stepId] ? `ipchangePreview.${RESTORE_KEYS[stepId]}` : null;
}

export function startRow(row: Row): Row {
  return { ...row, status: 'running', result: undefined };
}

/**
 * A row after its answer; a call that failed outright counts as a failed row with that error, one
 * that the operator cancelled as cancelled (neither done nor failed; what it changed stays).
 */
export function finishRow(row: Row, answer: IPChangeStepResult | { failed: string } | { cancelled: number }): Row {
  if ('cancelled' in answer) return { ...row, status: 'cancelled', result: undefined, duration: answer.cancelled };
  if ('failed' in answer) {
    const result: IPChangeStepResult = {
      stepId: row.stepId,
      name: row.name,
      server: row.server,
      command: '',
      success: false,
      message: '',
      output: '',
      error: answer.failed,
      startTime: '',
      endTime: '',
      duration: 0,
    };
    return { ...row, status: 'failed', result, duration: 0 };
  }
  return { ...row, status: answer.success ? 'success' : 'failed', result: answer, duration: answer.duration };
}

/** The row a "run the step" starts or goes on with: the first that has not succeeded. */
export function nextRow(rows: Row[]): number {
  return rows.findIndex((r) => r.status !== 'success');
}

export function allSucceeded(rows: Row[]): boolean {
  return rows.length > 0 && rows.every((r) => r.status === 'success');
}

export function failedRows(rows: Row[]): Row[] {
  return rows.filter((r) => r.status === 'failed');
}

// ---- where the change stands, kept across a reload --------------------------------------------------

export const PROGRESS_KEY = 'ipChangeProgress';

export interface Outcome {
  success: boolean;
  duration: number;
  /** cancelled by the operator (success is false) */
  cancelled?: boolean;
}

export interface Progress {
  /** the step shown, 0 to 6 */
  step: number;
  /** the steps opened: done, or gone on from past a failure */
  reached: number;
  /** per row (phase/stepId): how its last run ended */
  outcomes: Record<string, Outcome>;
  /** the steps the operator went on from although they were not done */
  overridden: number[];
  dnsConfirmed: boolean;
  /** the switch answered: the servers are reached at their new addresses */
  switched: boolean;
  validated: boolean;
}

export function newProgress(): Progress {
  return { step: 0, reached: 0, outcomes: {}, overridden: [], dnsConfirmed: false, switched: false, validated: false };
}

export const rowKey = (r: Pick<Row, 'phase' | 'stepId'>) => `${r.phase}/${r.stepId}`;

/** The progress with the rows' outcomes taken in (a running row is not an outcome). */
export function recordRows(p: Progress, rows: Row[]): Progress {
  const outcomes = { ...p.outcomes };
  for (const r of rows) {
    if (r.status === 'success' || r.status === 'failed')
      outcomes[rowKey(r)] = { success: r.status === 'success', duration: r.duration ?? 0 };
    else if (r.status === 'cancelled')
      outcomes[rowKey(r)] = { success: false, cancelled: true, duration: r.duration ?? 0 };
  }
  return { ...p, outcomes };
}

/** Rows as they stood: the stored outcomes given back to freshly listed rows. */
export function restoreRows(rows: Row[], p: Progress): Row[] {
  return rows.map((r) => {
    const o = p.outcomes[rowKey(r)];
    return o ? { ...r, status: o.success ? 'success' : o.cancelled ? 'cancelled' : 'failed', duration: o.duration } : r;
  });
}

export function storedProgress(p: Progress): string {
  return JSON.stringify(p);
}

/** The stored progress, or null when none is kept or it cannot be read. */
export function loadProgress(text: string | null): Progress | null {
  if (!text) return null;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  const d = data as Record<string, unknown>;
  const p = newProgress();
  const step = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v < STEPS.length ? v : 0);
  p.step = step(d.step);
  p.reached = Math.max(p.step, step(d.reached));
  if (d.outcomes && typeof d.outcomes === 'object') {
    for (const [k, v] of Object.entries(d.outcomes as Record<string, unknown>)) {
      const o = v as Record<string, unknown> | null;
      if (o && typeof o.success === 'boolean') {
        p.outcomes[k] = { success: o.success, duration: typeof o.duration === 'number' ? o.duration : 0 };
        if (o.cancelled === true && !o.success) p.outcomes[k].cancelled = true;
      }
    }
  }
  p.overridden = Array.isArray(d.overridden) ? d.overridden.filter((n): n is number => typeof n === 'number') : [];
  p.dnsConfirmed = d.dnsConfirmed === true;
  p.switched = d.switched === true;
  p.validated = d.validated === true;
  return p;
}

/**
 * Whether the step may be left forwards without asking: its rows all succeeded, the domains all
 * match (or a mismatch was confirmed), the switch answered, the validation ran.
 */
export function stepDone(step: StepDef, rows: Row[], p: Progress, dnsAllMatch: boolean): boolean {
  switch (step.kind) {
    case 'rows':
      return allSucceeded(rows);
    case 'dns':
      return dnsAllMatch || p.dnsConfirmed;
    case 'switch':
      return p.switched;
    case 'validate':
      return p.validated;
  }
}
