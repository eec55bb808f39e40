// The IP change's rows: each row step's rows (from the back end's step lists, with what the stored
// progress says of them), one row run with its live output, or a step's rows one after the other
// until one fails or the operator pauses.
import { reactive } from 'vue';
import { api, isCancelled, type IPChangeStepResult } from '@/api';
import { errorText } from '@/helpers';
import { clock, followLive } from '@/live/follow';
import type { LiveRun } from '@/live/run';
import type { ChangeContext } from './context';
import {
  PHASE_OPERATIONS,
  STEPS,
  finishRow,
  nextRow,
  recordRows,
  restoreRows,
  rowKey,
  rowsOf,
  startRow,
  type Row,
} from './steps';

export function stepRows({ progress, saveProgress, config }: ChangeContext) {
  const s = reactive({
    /** rows per step (only row steps have any) */
    rows: STEPS.map(() => [] as Row[]),
    rowsError: '',
    /** the running row's call (by rowKey) while it runs: output, pauses, cancel */
    live: null as { key: string; run: LiveRun } | null,
    running: false,
    paused: false,
  });

  async function loadRows() {
    s.rowsError = '';
    try {
      for (let i = 0; i < STEPS.length; i++) {
        let rows: Row[] = [];
        for (const phase of STEPS[i].phases) rows = rows.concat(rowsOf(phase, await api.GetPhaseSteps(phase)));
        s.rows[i] = restoreRows(rows, progress);
      }
    } catch (e) {
      s.rowsError = errorText(e);
    }
  }

  function setRow(step: number, index: number, row: Row) {
    s.rows[step][index] = row;
    if (row.status !== 'running') {
      Object.assign(progress, recordRows(progress, [row]));
      saveProgress();
    }
  }

  async function runRow(step: number, index: number): Promise<boolean> {
    const row = s.rows[step][index];
    setRow(step, index, startRow(row));
    const op = PHASE_OPERATIONS[row.phase];
    let answer: IPChangeStepResult | { failed: string } | { cancelled: number };
    const c = followLive(op, config(), row.stepId);
    s.live = { key: rowKey(row), run: c.run };
    try {
      answer = await c.answer;
    } catch (e) {
      answer = isCancelled(e) ? { cancelled: (clock() - c.run.since) / 1000 } : { failed: errorText(e) };
    } finally {
      s.live = null;
    }
    const done = finishRow(s.rows[step][index], answer);
    setRow(step, index, done);
    return done.status === 'success';
  }

  async function runOne(step: number, index: number) {
    if (s.running) return;
    s.running = true;
    try {
      await runRow(step, index);
    } finally {
      s.running = false;
    }
  }

  /** From the first row not yet done to the end, one after the other; a failed row or a pause stops. */
  async function runStep(step: number) {
    if (s.running) return;
    s.running = true;
    s.paused = false;
    try {
      for (;;) {
        const i = nextRow(s.rows[step]);
        if (i < 0 || s.paused) break;
        if (!(await runRow(step, i))) break;
      }
    } finally {
      s.running = false;
    }
  }

  function pause() {
    s.paused = true;
  }

  function resume(step: number) {
    s.paused = false;
    void runStep(step);
  }

  return { s, loadRows, runOne, runStep, pause, resume };
}
