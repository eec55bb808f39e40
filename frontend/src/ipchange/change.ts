// The IP change page's state and actions: the form (kept in local storage without passwords) and
// where the change stands (kept across a reload), made here and given to the parts, each with its
// own state: the configuration phase's fetches, tests and checks (config.ts), the files
// (transfer.ts), the steps' rows (rows.ts) and the other execution steps (execution.ts). The view
// reads one state made of theirs and calls these actions; the decisions are the pure functions of
// form.ts and steps.ts.
import { computed, reactive, toRefs, watch } from 'vue';
import { isKept } from '@/clusters/remembered';
import { useLanguage } from '@/composables/language';
import { readStored, removeStored, writeStored } from '@/composables/storage';
import { configPhase } from './config';
import type { ChangeContext } from './context';
import { executionSteps } from './execution';
import {
  FORM_KEY,
  PUBLIC_KINDS,
  SERVER_KINDS,
  changeConfig,
  loadForm,
  oldAddresses,
  serverRecords,
  storedCopy,
  type Addresses,
} from './form';
import { afterRestore } from './preview';
import { stepRows } from './rows';
import { PROGRESS_KEY, loadProgress, newProgress, storedProgress, type Progress } from './steps';
import { transfers } from './transfer';

export function useIPChange() {
  const { t } = useLanguage();
  const form = reactive(loadForm(readStored(FORM_KEY)));
  watch(form, () => writeStored(FORM_KEY, storedCopy(form)), { deep: true });

  const stored = loadProgress(readStored(PROGRESS_KEY));
  const progress = reactive<Progress>(stored ?? newProgress());

  const page = reactive({
    phase: (stored ? 'execution' : 'config') as 'config' | 'execution',
    shown: {} as Record<string, boolean>,
    notice: null as { cls: 'ok' | 'error'; text: string } | null,
  });

  function saveProgress() {
    writeStored(PROGRESS_KEY, storedProgress(progress));
  }

  // ---- addresses and records --------------------------------------------------------------------

  /** Where the servers are reached now: their new addresses once the switch answered. */
  function addresses(): Addresses {
    if (!progress.switched) return oldAddresses(form);
    const at = { ...form.newIPs };
    for (const r of steps.s.switchResults) {
      const k = r.server.toLowerCase() as keyof Addresses;
      if (r.success && PUBLIC_KINDS.includes(k)) at[k] = r.newIp;
    }
    return { cm: at.cm.trim(), sbc: at.sbc.trim(), proxy: at.proxy.trim() };
  }
  const config = () => changeConfig(form, addresses());

  // (a password the program remembers for a record's account, at the address it is reached at now,
  // counts as given)
  const passwordsMissing = computed(() => {
    const records = serverRecords(form, addresses());
    return (
      SERVER_KINDS.some((k) => form.servers[k].sshPassword === '' && !isKept('ssh', records[k])) ||
      (form.mysqlPassword === '' && !isKept('database', records.cm))
    );
  });

  const notify = (cls: 'ok' | 'error', text: string) => (page.notice = { cls, text });

  // ---- the parts, and the one state the view reads --------------------------------------------

  const context: ChangeContext = { t, form, progress, saveProgress, addresses, config, notify };
  const configuration = configPhase(context);
  const files = transfers(context);
  const rows = stepRows(context);
  const steps = executionSteps(context, rows.s);
  const s = reactive({
    ...toRefs(page),
    ...toRefs(configuration.s),
    ...toRefs(rows.s),
    ...toRefs(steps.s),
  });

  // ---- between the phases ----------------------------------------------------------------------

  async function startExecution() {
    if (!(await configuration.checkConfiguration())) return;
    Object.assign(progress, newProgress());
    saveProgress();
    page.phase = 'execution';
    await rows.loadRows();
  }

  function backToConfig() {
    if (rows.s.running || !window.confirm(t('ipchange.confirmBackToConfig'))) return;
    removeStored(PROGRESS_KEY);
    Object.assign(progress, newProgress());
    steps.s.dns = null;
    steps.s.switchResults = [];
    steps.s.switchError = '';
    steps.s.validation = null;
    page.phase = 'config';
  }

  /** A restore put files or tables back: what it undid is to be run again (see afterRestore). */
  function restored() {
    const after = afterRestore(rows.s.rows, progress);
    rows.s.rows = after.rows;
    Object.assign(progress, after.progress);
    steps.s.validation = null;
    saveProgress();
  }

  /** The change is over: nothing of it is kept any more, the form stays. */
  function finish() {
    removeStored(PROGRESS_KEY);
    Object.assign(progress, newProgress());
    page.phase = 'config';
    steps.s.validation = null;
    steps.s.switchResults = [];
    steps.s.dns = null;
  }

  if (stored) void rows.loadRows();

  return {
    form,
    s,
    progress,
    config,
    addresses,
    passwordsMissing,
    dnsAllMatch: steps.dnsAllMatch,
    currentDone: steps.currentDone,
    fetchCluster: configuration.fetchCluster,
    fetchMySQL: configuration.fetchMySQL,
    testAll: configuration.testAll,
    startExecution,
    backToConfig,
    ...files,
    runOne: rows.runOne,
    runStep: rows.runStep,
    pause: rows.pause,
    resume: rows.resume,
    restored,
    goTo: steps.goTo,
    next: steps.next,
    checkDNS: steps.checkDNS,
    confirmDNS: steps.confirmDNS,
    switchIP: steps.switchIP,
    validate: steps.validate,
    exportReport: steps.exportReport,
    copyReport: steps.copyReport,
    finish,
  };
}

export type IPChange = ReturnType<typeof useIPChange>;
