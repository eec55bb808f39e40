// The IP change page's state and actions: the form (kept in local storage without passwords), the
// configuration phase's fetches, tests and checks, and the execution phase's steps and rows with
// where the change stands (kept across a reload). The components show this state and call these
// actions; the decisions are the pure functions of form.ts and steps.ts.
import { computed, reactive, watch } from 'vue';
import { isKept } from '@/clusters/remembered';
import {
  api,
  isCancelled,
  type AllValidationResult,
  type DNSCheckResult,
  type IPChangeStepResult,
  type IPSwitchResult,
} from '@/api';
import { useLanguage } from '@/composables/language';
import { readStored, removeStored, writeStored } from '@/composables/storage';
import { errorText, localStamp, noDialog, writeClipboard } from '@/helpers';
import { clock, followLive } from '@/live/follow';
import type { LiveRun } from '@/live/run';
import { parseConfigFile } from '@/precheck/servers';
import {
  FORM_KEY,
  PUBLIC_KINDS,
  SERVER_KINDS,
  changeConfig,
  fieldOfRefusal,
  loadForm,
  missingFields,
  oldAddresses,
  serverRecords,
  storedCopy,
  type Addresses,
  type FieldId,
  type ServerKind,
} from './form';
import { afterRestore } from './preview';
import { validationReport } from './report';
import {
  PHASE_OPERATIONS,
  PROGRESS_KEY,
  STEPS,
  finishRow,
  loadProgress,
  newProgress,
  nextRow,
  recordRows,
  restoreRows,
  rowKey,
  rowsOf,
  startRow,
  stepDone,
  storedProgress,
  type Progress,
  type Row,
} from './steps';

export type FetchState = 'idle' | 'fetching' | 'done' | 'failed';

export interface ConnectionSummary {
  succeeded: number;
  failed: number;
  /** a failed server's answer: its message and, under it, its error (empty when it has none) */
  failedServers: { kind: ServerKind; message: string; error: string }[];
}

/** What the page's own file picker is opened for (browser mode). */
export type PickedFor = 'config' | 'servers';

/** Where no file dialog is offered (browser mode): the text as a download. */
function download(name: string, text: string) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
}
const stamp = () => Math.floor(Date.now() / 1000);

export function useIPChange() {
  const { t } = useLanguage();
  const form = reactive(loadForm(readStored(FORM_KEY)));
  watch(form, () => writeStored(FORM_KEY, storedCopy(form)), { deep: true });

  const stored = loadProgress(readStored(PROGRESS_KEY));
  const progress = reactive<Progress>(stored ?? newProgress());

  const s = reactive({
    phase: (stored ? 'execution' : 'config') as 'config' | 'execution',
    shown: {} as Record<string, boolean>,
    cluster: 'idle' as FetchState,
    clusterError: '',
    mysql: 'idle' as FetchState,
    mysqlError: '',
    testing: false,
    tests: null as ConnectionSummary | null,
    /** fields marked: missing, or refused by the back end's check (with its text) */
    missing: [] as FieldId[],
    refused: null as { field: FieldId | null; text: string } | null,
    checking: false,
    notice: null as { cls: 'ok' | 'error'; text: string } | null,
    /** rows per step (only row steps have any) */
    rows: STEPS.map(() => [] as Row[]),
    rowsError: '',
    /** the running row's call (by rowKey) while it runs: output, pauses, cancel */
    live: null as { key: string; run: LiveRun } | null,
    running: false,
    paused: false,
    dns: null as Record<string, DNSCheckResult> | null,
    dnsChecking: false,
    switching: false,
    switchLive: null as LiveRun | null,
    switchResults: [] as IPSwitchResult[],
    switchError: '',
    switchCancelled: false,
    validating: false,
    validation: null as AllValidationResult | null,
    validationError: '',
    openDetails: {} as Record<string, boolean>,
  });

  // a field's mark goes once the form changes: the next check marks again what is still wrong
  watch(
    form,
    () => {
      s.refused = null;
      s.missing = s.missing.filter((f) => missingFields(form).includes(f));
    },
    { deep: true },
  );

  function saveProgress() {
    writeStored(PROGRESS_KEY, storedProgress(progress));
  }

  // ---- addresses and records --------------------------------------------------------------------

  /** Where the servers are reached now: their new addresses once the switch answered. */
  function addresses(): Addresses {
    if (!progress.switched) return oldAddresses(form);
    const at = { ...form.newIPs };
    for (const r of s.switchResults) {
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

  // ---- configuration phase ---------------------------------------------------------------------

  async function fetchCluster() {
    s.cluster = 'fetching';
    s.clusterError = '';
    try {
      form.clusterName = await api.GetClusterName(serverRecords(form, addresses()).cm);
      s.cluster = 'done';
    } catch (e) {
      s.cluster = 'failed';
      s.clusterError = errorText(e);
    }
  }

  async function fetchMySQL() {
    s.mysql = 'fetching';
    s.mysqlError = '';
    try {
      form.mysqlPassword = await api.GetMySQLPassword(serverRecords(form, addresses()).cm);
      s.mysql = 'done';
    } catch (e) {
      s.mysql = 'failed';
      s.mysqlError = errorText(e);
    }
  }

  async function testAll() {
    s.testing = true;
    s.tests = null;
    const records = serverRecords(form, addresses());
    const summary: ConnectionSummary = { succeeded: 0, failed: 0, failedServers: [] };
    for (const kind of SERVER_KINDS) {
      try {
        const r = await api.TestSSHConnection(records[kind]);
        if (r.success) summary.succeeded++;
        else summary.failedServers.push({ kind, message: r.message, error: r.error ?? '' });
      } catch (e) {
        summary.failedServers.push({ kind, message: errorText(e), error: '' });
      }
    }
    summary.failed = summary.failedServers.length;
    s.tests = summary;
    s.testing = false;
  }

  /** The required fields, then the back end's check; true when the configuration may run. */
  async function checkConfiguration(): Promise<boolean> {
    s.missing = missingFields(form);
    s.refused = null;
    if (s.missing.length) return false;
    s.checking = true;
    try {
      await api.CheckIPChangeConfig(config());
      return true;
    } catch (e) {
      const text = errorText(e);
      s.refused = { field: fieldOfRefusal(text, form), text };
      return false;
    } finally {
      s.checking = false;
    }
  }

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

  async function startExecution() {
    if (!(await checkConfiguration())) return;
    Object.assign(progress, newProgress());
    saveProgress();
    s.phase = 'execution';
    await loadRows();
  }

  function backToConfig() {
    if (s.running || !window.confirm(t('ipchange.confirmBackToConfig'))) return;
    removeStored(PROGRESS_KEY);
    Object.assign(progress, newProgress());
    s.dns = null;
    s.switchResults = [];
    s.switchError = '';
    s.validation = null;
    s.phase = 'config';
  }

  // ---- files -----------------------------------------------------------------------------------

  function notify(cls: 'ok' | 'error', text: string) {
    s.notice = { cls, text };
  }

  /** Set by the view: opens the page's own file picker (browser mode has no dialog). */
  let pickFile: ((forWhat: PickedFor) => void) | null = null;
  const setFilePicker = (f: (forWhat: PickedFor) => void) => (pickFile = f);

  async function saveToFile() {
    const text = storedCopy(form);
    try {
      await api.SaveConfigToFile(text);
    } catch (e) {
      if (!noDialog(e)) return notify('error', `${t('ipchange.configSaveFailed')}: ${errorText(e)}`);
      download(`ip-change-config-${stamp()}.json`, text);
    }
    notify('ok', t('ipchange.configSaved'));
  }

  /** A configuration's text, from the program's dialog or the page's own picker. */
  function takeConfig(text: string) {
    try {
      JSON.parse(text);
      const loaded = loadForm(text);
      // the passwords typed in this page's life stay
      for (const k of SERVER_KINDS) {
        loaded.servers[k].sshPassword = form.servers[k].sshPassword;
        loaded.servers[k].sudoPassword = form.servers[k].sudoPassword;
      }
      loaded.mysqlPassword = form.mysqlPassword;
      Object.assign(form, loaded);
      notify('ok', t('ipchange.configImported'));
    } catch (e) {
      notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  async function loadFromFile() {
    try {
      const text = await api.LoadConfigFromFile();
      if (text) takeConfig(text);
    } catch (e) {
      if (noDialog(e) && pickFile) pickFile('config');
      else notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  async function exportServers() {
    // the list goes out without passwords (typed again, or taken from the page's own memory)
    const servers = Object.fromEntries(
      Object.entries(serverRecords(form, addresses())).map(([k, r]) => [
        k,
        {
          ...r,
          sshPassword: '',
          sudoPassword: undefined,
          ...(r.jumpHost ? { jumpHost: { ...r.jumpHost, sshPassword: '', sudoPassword: undefined } } : {}),
        },
      ]),
    ) as ReturnType<typeof serverRecords>;
    try {
      await api.ExportConfig(servers);
      notify('ok', t('ipchange.serversExported'));
    } catch (e) {
      if (!noDialog(e)) return notify('error', `${t('ipchange.configExportFailed')}: ${errorText(e)}`);
      // the file as the program writes it: names in ascending order, two blanks of indent
      const now = new Date();
      const sorted = Object.fromEntries(Object.entries(servers).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
      const text = JSON.stringify({ version: '1.0', exportDate: localStamp(now), servers: sorted }, null, 2);
      download(`vorn-servers-config-${localStamp(now).slice(0, 10)}.json`, text);
      notify('ok', t('ipchange.serversExported'));
    }
  }

  /** A server-list file's records taken into the four servers (by their kind's name). */
  function takeServers(file: Awaited<ReturnType<typeof api.ImportConfig>>) {
    if (!file) return;
    for (const k of SERVER_KINDS) {
      const r = file.servers?.[k];
      if (!r) continue;
      const f = form.servers[k];
      if (r.publicIP) f.publicIP = r.publicIP;
      if (r.privateIP) f.privateIP = r.privateIP;
      if (r.sshPort) f.sshPort = r.sshPort;
      if (r.sshUser) f.sshUser = r.sshUser;
      if (r.sshPassword) f.sshPassword = r.sshPassword;
      if (r.sudoPassword) f.sudoPassword = r.sudoPassword;
      if (r.domain) f.domain = r.domain;
    }
    notify('ok', t('ipchange.configImported'));
  }

  async function importServers() {
    try {
      takeServers(await api.ImportConfig());
    } catch (e) {
      if (noDialog(e) && pickFile) pickFile('servers');
      else notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  /** A file chosen in the page's own picker. */
  function importText(forWhat: PickedFor, content: string) {
    if (forWhat === 'config') return takeConfig(content);
    try {
      takeServers(parseConfigFile(content));
    } catch (e) {
      notify('error', `${t('ipchange.configImportFailed')}: ${errorText(e)}`);
    }
  }

  // ---- execution phase: rows -------------------------------------------------------------------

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

  /** A restore put files or tables back: what it undid is to be run again (see afterRestore). */
  function restored() {
    const after = afterRestore(s.rows, progress);
    s.rows = after.rows;
    Object.assign(progress, after.progress);
    s.validation = null;
    saveProgress();
  }

  function resume(step: number) {
    s.paused = false;
    void runStep(step);
  }

  // ---- execution phase: the steps --------------------------------------------------------------

  const dnsAllMatch = computed(() => !!s.dns && Object.values(s.dns).every((r) => r.match));
  const currentDone = computed(() =>
    stepDone(STEPS[progress.step], s.rows[progress.step], progress, dnsAllMatch.value),
  );

  function goTo(step: number) {
    if (s.running || step < 0 || step > progress.reached) return;
    progress.step = step;
    saveProgress();
  }

  function next() {
    if (s.running || progress.step >= STEPS.length - 1) return;
    if (!currentDone.value) {
      if (!window.confirm(t('ipchange.goOnConfirm'))) return;
      if (!progress.overridden.includes(progress.step)) progress.overridden.push(progress.step);
    }
    progress.step++;
    progress.reached = Math.max(progress.reached, progress.step);
    saveProgress();
  }

  async function checkDNS() {
    s.dnsChecking = true;
    try {
      s.dns = await api.CheckAllDNS(config());
    } finally {
      s.dnsChecking = false;
    }
  }

  function confirmDNS() {
    if (!window.confirm(t('ipchange.dnsMismatchConfirm'))) return;
    progress.dnsConfirmed = true;
    saveProgress();
  }

  async function switchIP() {
    const from = oldAddresses(form);
    const lines = PUBLIC_KINDS.map((k) => `${k.toUpperCase()}: ${from[k]} → ${form.newIPs[k].trim()}`).join('\n');
    if (!window.confirm(`${t('ipchange.switchIPConfirm')}\n\n${lines}\n\n${t('ipchange.switchIPWarning')}`)) return;
    s.switching = true;
    s.switchError = '';
    s.switchCancelled = false;
    const c = followLive('SwitchToNewIP', changeConfig(form, from));
    s.switchLive = c.run;
    try {
      s.switchResults = await c.answer;
      progress.switched = true;
      saveProgress();
    } catch (e) {
      if (isCancelled(e)) s.switchCancelled = true;
      else s.switchError = errorText(e);
    } finally {
      s.switching = false;
      s.switchLive = null;
    }
  }

  async function validate() {
    s.validating = true;
    s.validationError = '';
    try {
      s.validation = await api.ValidateAllServers(config());
      progress.validated = true;
      saveProgress();
    } catch (e) {
      s.validationError = errorText(e);
    } finally {
      s.validating = false;
    }
  }

  const report = () => (s.validation ? validationReport(s.validation, t, new Date()) : '');

  async function exportReport() {
    if (!s.validation) return window.alert(t('ipchange.noValidationResult'));
    const text = report();
    try {
      await api.ExportValidationReport(text);
    } catch {
      download(`validation-report-${stamp()}.txt`, text);
    }
  }

  async function copyReport() {
    if (!s.validation) return window.alert(t('ipchange.noValidationResult'));
    try {
      await writeClipboard(report());
      notify('ok', t('ipchange.reportCopied'));
    } catch {
      notify('error', t('ipchange.copyFailed'));
    }
  }

  /** The change is over: nothing of it is kept any more, the form stays. */
  function finish() {
    removeStored(PROGRESS_KEY);
    Object.assign(progress, newProgress());
    s.phase = 'config';
    s.validation = null;
    s.switchResults = [];
    s.dns = null;
  }

  if (stored) void loadRows();

  return {
    form,
    s,
    progress,
    config,
    addresses,
    passwordsMissing,
    dnsAllMatch,
    currentDone,
    fetchCluster,
    fetchMySQL,
    testAll,
    startExecution,
    backToConfig,
    saveToFile,
    loadFromFile,
    exportServers,
    importServers,
    importText,
    setFilePicker,
    runOne,
    runStep,
    pause,
    resume,
    restored,
    goTo,
    next,
    checkDNS,
    confirmDNS,
    switchIP,
    validate,
    exportReport,
    copyReport,
    finish,
  };
}

export type IPChange = ReturnType<typeof useIPChange>;
