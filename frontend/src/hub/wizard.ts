// The Hub wizard's state and actions: the form (kept in local storage), the step, the results of
// the tests, of the install rows and of the verification, and the follow-up of the background
// installer. The step components show this state and call these actions.
import { computed, onBeforeUnmount, reactive, watch } from 'vue';
import { api, isCancelled, type HubVerifyResult, type ORVConfig, type SSHTestResult } from '@/api';
import { cancelRun, followLive, type LiveCall } from '@/live/follow';
import type { LiveRun } from '@/live/run';
import { useLanguage } from '@/composables/language';
import { errorText, writeClipboard } from '@/helpers';
import { readStored, removeStored, writeStored } from '@/composables/storage';
import {
  FORM_KEY,
  canGoNext,
  canTestORV,
  defaultForm,
  hubConnection,
  installSettings,
  loadForm,
  orvServer,
  storedCopy,
} from './form';
import { copyText, downloadName, reportLanguage, reportText, reportTime, type ReportInput } from './report';

/** The install list: row id = index, with the key of its label under hub.installSteps. */
export const INSTALL_STEPS = [
  'downloadPackage',
  'extractPackage',
  'partitionDisk1',
  'partitionDisk2',
  'formatPartition1',
  'formatPartition2',
  'createMountPoints',
  'mountPartition1',
  'mountPartition2',
  'persistMount',
  'commentCheck',
  'activateConfig',
  'verifyConfig',
  'modifyScript',
  'executeInstall',
] as const;

export const INSTALL_ROW = 14;
/** The installer's follow-up starts a status call at most this often. */
export const FOLLOW_UP_MS = 60_000;
/** ... and waits at least this long between two. */
export const FOLLOW_UP_MIN_MS = 1000;

/**
 * How long the follow-up waits before its next status call, given when the last one started: a
 * status call that followed the log for a while is followed at once by the next, one that answered
 * at once waits out the minute.
 */
export function followUpDelay(lastStarted: number, now: number): number {
  return Math.max(FOLLOW_UP_MIN_MS, lastStarted + FOLLOW_UP_MS - now);
}

/**
 * Whether cancelling a row asks first: rows 2 and on change the Hub's disks, mounts, configuration
 * and installation; the download and the extraction only write files that a new run writes again.
 */
export const cancelAsks = (id: number) => id >= 2;

export interface RowResult {
  success: boolean;
  inProgress: boolean;
  /** the operator cancelled it: neither done nor failed */
  cancelled?: boolean;
  /** seconds: the page's own measurement (two decimals) or the back end's whole seconds */
  duration: string | number;
  output: string;
  /** a key under hub. whose text is the output (rows 0 and 1), so that it follows the language */
  outputKey?: string;
  error: string;
}

/** A connection test's outcome: the answer, or the failed call's error. */
export type TestOutcome = { answer: SSHTestResult } | { failed: string } | { orvRequired: true };

export { terminalText } from '@/live/terminal';

const seconds = (since: number) => ((performance.now() - since) / 1000).toFixed(2);

export function useHubWizard() {
  const { t } = useLanguage();
  const form = reactive(loadForm(readStored(FORM_KEY)));
  const s = reactive({
    step: 0,
    orvTest: null as TestOutcome | null,
    hubTest: null as TestOutcome | null,
    testingOrv: false,
    testingHub: false,
    fetched: null as ORVConfig | null,
    configCreated: false,
    busy: false,
    results: {} as Record<number, RowResult>,
    executing: null as number | null,
    /** when the executing row started, and the clock that ticks while it runs (performance.now) */
    executingSince: 0,
    tick: 0,
    /** the executing row's call while it runs (its output, progress, cancel) */
    live: null as LiveRun | null,
    statusChecking: false,
    /** the status call while it runs (the follow-up shows the install log as it grows) */
    statusLive: null as LiveRun | null,
    reboot: null as { error: string | null } | null,
    /** the reboot's call while it runs (its wait for the Hub to come back counts down) */
    rebootLive: null as LiveRun | null,
    rebootCancelled: false,
    verify: null as HubVerifyResult | null,
    verifying: false,
    showOrvPassword: false,
    showHubPassword: false,
  });

  // ---- the stored form ----
  watch(form, () => writeStored(FORM_KEY, storedCopy(form)), { deep: true });
  // A prefix and the file it came from belong to one Hub of one region: another address or region
  // key makes both stale (step 3 must create or find that Hub's file again).
  watch(
    () => [form.hubInternalIP, form.regionKey],
    () => {
      form.snPrefix = '';
      s.configCreated = false;
    },
  );

  const canNext = computed(() =>
    canGoNext(s.step, form, { fetched: s.fetched !== null, configCreated: s.configCreated, busy: s.busy }),
  );
  const next = () => canNext.value && s.step < 4 && s.step++;
  const prev = () => !s.busy && s.step > 0 && s.step--;

  // ---- step 1 ----
  async function testOrv() {
    s.testingOrv = true;
    try {
      s.orvTest = { answer: await api.TestSSHConnection(orvServer(form)) };
    } catch (e) {
      s.orvTest = { failed: errorText(e) };
    } finally {
      s.testingOrv = false;
    }
  }

  async function testHub() {
    if (!canTestORV(form)) {
      s.hubTest = { orvRequired: true };
      return;
    }
    s.testingHub = true;
    try {
      const c = hubConnection(form);
      s.hubTest = {
        answer: await api.TestHubConnectionViaJumphost(
          c.ORVConfig,
          c.HubInternalIP,
          c.HubPort,
          c.HubUser,
          c.HubPassword,
        ),
      };
    } catch (e) {
      s.hubTest = { failed: errorText(e) };
    } finally {
      s.testingHub = false;
    }
  }

  // ---- steps 2 and 3 ----
  async function busyWith(work: () => Promise<void>, failure: string) {
    s.busy = true;
    try {
      await work();
    } catch (e) {
      window.alert(t(failure) + errorText(e));
    } finally {
      s.busy = false;
    }
  }

  const fetchConfig = () =>
    busyWith(async () => {
      await api.ConnectORV(orvServer(form));
      const record = await api.GetORVConfig();
      s.fetched = record;
      form.regionKey = record.region_key;
      form.authCode = record.auth_code;
    }, 'hub.fetchConfigFailed');

  const createConfigFile = () =>
    busyWith(async () => {
      s.configCreated = false;
      const prefix = await api.CreateHubConfigFile(hubConnection(form, true));
      form.snPrefix = prefix;
      s.configCreated = true;
    }, 'hub.createConfigFailed');

  function skipConfigFile() {
    if (window.confirm(t('hub.skipStepConfirm'))) s.step = 3;
  }

  // ---- step 4: the rows ----
  let ticker: ReturnType<typeof setInterval> | undefined;
  /** A Hub call of step 4 runs: a row or a status check. */
  const hubCallRunning = () => s.executing !== null || s.statusChecking;
  /** The background installer is being followed: row 14 starts no second one meanwhile. */
  const installerFollowed = () => s.results[INSTALL_ROW]?.inProgress === true;

  /** The answer of a followed call of the executing row, its run shown meanwhile. */
  async function live<T>(c: LiveCall<T>): Promise<T> {
    c.run.since = s.executingSince;
    s.live = c.run;
    try {
      return await c.answer;
    } finally {
      s.live = null;
    }
  }

  async function runRow(id: number) {
    if (hubCallRunning()) return;
    delete s.results[id];
    if (id === INSTALL_ROW) followUpStopped = false;
    s.executing = id;
    s.executingSince = s.tick = performance.now();
    ticker = setInterval(() => (s.tick = performance.now()), 1000);
    let started = s.executingSince;
    try {
      if (id === 0) {
        await api.ConnectHub(hubConnection(form));
        started = performance.now();
        const sum = await live(
          followLive('DownloadHubPackageChecked', form.installPackageURL, form.installPackageSHA256),
        );
        s.results[0] = { ...done(seconds(started), 'hub.downloadComplete'), output: `SHA-256: ${sum}` };
      } else if (id === 1) {
        await live(followLive('ExtractHubPackage'));
        s.results[1] = done(seconds(started), 'hub.extractComplete');
      } else {
        const r = await live(followLive('ExecuteHubInstallStep', id, installSettings(form)));
        s.results[id] = {
          success: r.success,
          inProgress: r.in_progress,
          duration: seconds(started),
          output: r.output,
          error: r.error,
        };
      }
    } catch (e) {
      s.results[id] = isCancelled(e)
        ? { success: false, inProgress: false, cancelled: true, duration: seconds(started), output: '', error: '' }
        : { success: false, inProgress: false, duration: 0, output: '', error: errorText(e) };
    } finally {
      clearInterval(ticker);
      s.executing = null;
    }
  }

  function done(duration: string, outputKey: string): RowResult {
    return { success: true, inProgress: false, duration, output: '', outputKey, error: '' };
  }

  /** When the last status call started (performance.now); the follow-up paces itself by it. */
  let statusStarted = -Infinity;

  async function checkStatus() {
    if (hubCallRunning()) return;
    s.statusChecking = true;
    statusStarted = performance.now();
    const c = followLive('CheckHubInstallStatus');
    s.statusLive = c.run;
    try {
      const r = await c.answer;
      s.results[INSTALL_ROW] = {
        success: r.success,
        inProgress: r.in_progress,
        duration: r.duration ?? 0,
        output: r.output,
        error: r.error,
      };
      if (r.success) window.alert(t('hub.installCheckSuccess'));
      else if (r.error) window.alert(r.error);
    } catch (e) {
      // a status call cancelled is the follow-up stopped (reboot, leaving the wizard): nothing to say
      if (!isCancelled(e)) window.alert(`${t('hub.installCheckFailed')}: ${errorText(e)}`);
    } finally {
      s.statusChecking = false;
      s.statusLive = null;
      followUpNext();
    }
  }

  // The follow-up of the background installer while row 14 is in progress: status calls one after
  // the other, each showing the install log as it grows, paced by followUpDelay. A firing while
  // another Hub call of the wizard runs is skipped for a minute, so that it never overlaps one.
  let followUp: ReturnType<typeof setTimeout> | undefined;
  let followUpStopped = false;
  function followUpNext(delay = followUpDelay(statusStarted, performance.now())) {
    if (followUp || followUpStopped || s.statusChecking || !s.results[INSTALL_ROW]?.inProgress) return;
    followUp = setTimeout(() => {
      followUp = undefined;
      if (!s.results[INSTALL_ROW]?.inProgress) return;
      if (!hubCallRunning() && !s.busy && !s.verifying) void checkStatus();
      else followUpNext(FOLLOW_UP_MS);
    }, delay);
  }
  function pauseFollowUp() {
    clearTimeout(followUp);
    followUp = undefined;
  }
  /** No more status calls, and the one under way is ended. */
  function stopFollowUp() {
    followUpStopped = true;
    pauseFollowUp();
    if (s.statusLive) void cancelRun(s.statusLive);
  }
  watch(
    () => s.results[INSTALL_ROW],
    (r) => {
      if (!r?.inProgress) pauseFollowUp();
      else followUpNext();
    },
  );
  onBeforeUnmount(() => {
    stopFollowUp();
    clearInterval(ticker);
  });

  // ---- step 5 ----
  async function reboot() {
    stopFollowUp(); // the Hub goes away: no more status checks
    s.busy = true;
    s.reboot = null;
    s.rebootCancelled = false;
    const c = followLive('RebootHub');
    s.rebootLive = c.run;
    try {
      await c.answer;
      s.reboot = { error: null };
    } catch (e) {
      if (isCancelled(e)) s.rebootCancelled = true;
      else {
        s.reboot = { error: errorText(e) };
        window.alert(t('hub.rebootFailed') + errorText(e));
      }
    } finally {
      s.busy = false;
      s.rebootLive = null;
    }
  }

  async function verify() {
    s.verifying = true;
    s.verify = null;
    try {
      await api.ConnectORV(orvServer(form));
      await api.ConnectHub(hubConnection(form));
      s.verify = await api.VerifyHubInstallation(form.hubInternalIP);
    } catch (e) {
      window.alert(t('hub.verifyFailed') + errorText(e));
    } finally {
      s.verifying = false;
    }
  }

  function reportInput(): ReportInput | null {
    if (!s.verify) {
      window.alert(t('hub.noVerifyResult'));
      return null;
    }
    const lang = reportLanguage(t('hub.title'));
    return { result: s.verify, hubIP: form.hubInternalIP, time: reportTime(new Date(), lang), lang };
  }

  async function exportReport() {
    const input = reportInput();
    if (!input) return;
    const text = reportText(input);
    try {
      await api.ExportValidationReport(text);
      window.alert(t('hub.exportSuccess'));
    } catch {
      // no file dialog here (browser mode) or the file could not be written: a download instead
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
      a.download = downloadName(form.hubInternalIP, new Date());
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
    }
  }

  async function copyReport() {
    const input = reportInput();
    if (!input) return;
    const text = copyText(input);
    try {
      await writeClipboard(text);
      window.alert(t('hub.copiedToClipboard'));
    } catch {
      window.alert(t('hub.copyFailed'));
    }
  }

  // ---- finish, clear ----
  function finish() {
    s.step = 0;
    s.fetched = null;
    s.configCreated = false;
    s.reboot = null;
    s.rebootCancelled = false;
    s.verify = null;
  }

  function clearConfig() {
    if (!window.confirm(t('hub.clearConfigConfirm'))) return;
    removeStored(FORM_KEY);
    Object.assign(form, defaultForm());
    s.orvTest = s.hubTest = null;
    finish();
  }

  return {
    form,
    s,
    canNext,
    next,
    prev,
    testOrv,
    testHub,
    fetchConfig,
    createConfigFile,
    skipConfigFile,
    runRow,
    checkStatus,
    hubCallRunning,
    installerFollowed,
    reboot,
    verify,
    exportReport,
    copyReport,
    finish,
    clearConfig,
  };
}

export type HubWizard = ReturnType<typeof useHubWizard>;
