// The IP change's execution steps beyond their rows: moving between the steps, the DNS check, the
// switch to the new addresses (with its live output), the validation of all servers and its report.
import { computed, reactive } from 'vue';
import { api, isCancelled, type AllValidationResult, type DNSCheckResult, type IPSwitchResult } from '@/api';
import { download, errorText, writeClipboard } from '@/helpers';
import { followLive } from '@/live/follow';
import type { LiveRun } from '@/live/run';
import { stamp, type ChangeContext } from './context';
import { PUBLIC_KINDS, changeConfig, oldAddresses } from './form';
import { validationReport } from './report';
import { STEPS, stepDone, type Row } from './steps';

/** The steps' rows and whether one runs (rows.ts). */
export interface RowsState {
  rows: Row[][];
  running: boolean;
}

export function executionSteps({ t, form, progress, saveProgress, config, notify }: ChangeContext, rows: RowsState) {
  const s = reactive({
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

  const dnsAllMatch = computed(() => !!s.dns && Object.values(s.dns).every((r) => r.match));
  const currentDone = computed(() =>
    stepDone(STEPS[progress.step], rows.rows[progress.step], progress, dnsAllMatch.value),
  );

  function goTo(step: number) {
    if (rows.running || step < 0 || step > progress.reached) return;
    progress.step = step;
    saveProgress();
  }

  function next() {
    if (rows.running || progress.step >= STEPS.length - 1) return;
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
      download(text, `validation-report-${stamp()}.txt`, 'text/plain;charset=utf-8');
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

  return {
    s,
    dnsAllMatch,
    currentDone,
    goTo,
    next,
    checkDNS,
    confirmDNS,
    switchIP,
    validate,
    exportReport,
    copyReport,
  };
}
