// The pre-check page's state and actions: the list of servers (kept in local storage without
// passwords), the run (a bounded number of servers at once, one call per server so that each
// result shows as it arrives), and the report. The state belongs to the login, not to the view:
// switching to another tab and back, even during a run, shows the same list and run.
import { computed, effectScope, markRaw, reactive, ref, shallowReactive, watch } from 'vue';
import { api, isCancelled } from '@/api';
import { useLanguage } from '@/composables/language';
import { readStored, writeStored } from '@/composables/storage';
import { download, errorText, localStamp, noDialog, writeClipboard } from '@/helpers';
import { followLive } from '@/live/follow';
import { PARALLEL, createPool } from './queue';
import { reportText, reportTime, downloadName } from './report';
import { rerunTargets, tally, type ServerRun } from './results';
import {
  LIST_KEY,
  addressOf,
  configFileText,
  exportMap,
  importServers,
  loadList,
  missingPasswords,
  parseConfigFile,
  removeEntry,
  saveEntry,
  serverRecord,
  storedList,
  type ServerEntry,
} from './servers';

export type Notice = { kind: 'ok' | 'error' | 'info'; text: string } | null;

function create() {
  const { t, language } = useLanguage();
  const list = ref<ServerEntry[]>(loadList(readStored(LIST_KEY)));
  /** each server's run by entry name; results are frozen (markRaw): they never change once shown */
  const runs = shallowReactive(new Map<string, ServerRun>());
  const ui = reactive({
    /** null: no form; '': adding; a name: editing that entry */
    editing: null as string | null,
    /** servers whose checks are unfolded */
    open: new Set<string>(),
    /** items whose output is unfolded, as name#id */
    details: new Set<string>(),
    notice: null as Notice,
    /** the run as the list of servers or as a grid of servers and checks */
    view: 'list' as 'list' | 'grid',
    /** the grid's cell whose output shows, as name#id */
    cell: null as string | null,
  });

  watch(list, (l) => writeStored(LIST_KEY, storedList(l)), { deep: true });

  const entryOf = (name: string) => list.value.find((e) => e.name === name);

  const pool = createPool<string, unknown>(
    PARALLEL,
    async (name) => {
      const entry = entryOf(name);
      if (!entry) throw new Error('removed from the list');
      const c = followLive('RunPreCheck', serverRecord(entry, list.value));
      const was = runs.get(name);
      if (was?.state === 'running') {
        c.run.since = was.since;
        runs.set(name, { ...was, live: c.run });
      }
      return c.answer;
    },
    {
      started: (name) => runs.set(name, { state: 'running', since: performance.now() }),
      settled: (name, outcome) => {
        const was = runs.get(name);
        const since = was?.state === 'running' ? was.since : performance.now();
        const seconds = Math.trunc((performance.now() - since) / 1000);
        if (outcome.ok) runs.set(name, { state: 'done', result: markRaw(outcome.value as never) });
        else if (isCancelled(outcome.error)) runs.set(name, { state: 'cancelled', seconds });
        else runs.set(name, { state: 'failed', error: errorText(outcome.error), seconds });
      },
    },
  );

  const counts = computed(() => tally(list.value.map((e) => runs.get(e.name))));
  const busy = computed(() => counts.value.running + counts.value.queued > 0);
  const isBusy = (name: string) => {
    const s = runs.get(name)?.state;
    return s === 'queued' || s === 'running';
  };
  const needs = (entry: ServerEntry) => missingPasswords(entry, list.value);

  function say(kind: 'ok' | 'error' | 'info', text: string) {
    ui.notice = { kind, text };
  }

  // ---- run ----

  function enqueue(name: string): boolean {
    const entry = entryOf(name);
    if (!entry || isBusy(name) || needs(entry).length) return false;
    runs.set(name, { state: 'queued' });
    if (!pool.add(name)) runs.delete(name);
    return true;
  }

  function runOne(name: string) {
    ui.notice = null;
    enqueue(name);
  }

  function runAll() {
    ui.notice = null;
    let skipped = 0;
    for (const e of list.value) {
      if (isBusy(e.name)) continue;
      if (!enqueue(e.name)) skipped++;
    }
    if (skipped) say('info', t('precheckPage.skippedNoPassword', { count: skipped }));
  }

  /** Checks again the servers whose last run failed; the others keep their results. */
  function rerunFailed() {
    ui.notice = null;
    const targets = rerunTargets(
      list.value.map((e) => e.name),
      runs,
    );
    let skipped = 0;
    for (const name of targets) if (!enqueue(name)) skipped++;
    if (skipped) say('info', t('precheckPage.skippedNoPassword', { count: skipped }));
  }
  const failedCount = computed(
    () =>
      rerunTargets(
        list.value.map((e) => e.name),
        runs,
      ).length,
  );

  /** Stops starting servers: the waiting ones go back to not checked, those under way finish. */
  function stop() {
    for (const name of pool.clear()) runs.delete(name);
  }

  // ---- list ----

  function save(entry: ServerEntry): void {
    const editing = ui.editing || null;
    ui.notice = null;
    list.value = saveEntry(list.value, entry, editing);
    if (editing && editing !== entry.name.trim()) {
      const run = runs.get(editing);
      runs.delete(editing);
      if (run) runs.set(entry.name.trim(), run);
    }
    ui.editing = null;
  }

  function remove(name: string) {
    if (isBusy(name)) return;
    if (!window.confirm(t('precheckPage.removeConfirm', { name }))) return;
    list.value = removeEntry(list.value, name);
    runs.delete(name);
    ui.open.delete(name);
    if (ui.editing === name) ui.editing = null;
  }

  function takeIn(file: Parameters<typeof importServers>[1]) {
    const out = importServers(list.value, file);
    // a server replaced by the file's record no longer matches its result
    for (const e of out.list) if (!isBusy(e.name) && list.value.some((o) => o.name === e.name)) runs.delete(e.name);
    list.value = out.list;
    say('ok', t('precheckPage.imported', { added: out.added, replaced: out.replaced }));
  }

  /** Set by the view: opens the page's own file picker (browser mode has no dialog). */
  let pickFile: (() => void) | null = null;
  const setFilePicker = (f: () => void) => (pickFile = f);

  async function importList() {
    ui.notice = null;
    try {
      const file = await api.ImportConfig();
      if (file) takeIn(file);
    } catch (e) {
      if (noDialog(e) && pickFile) pickFile();
      else say('error', t('precheckPage.importFailed', { error: errorText(e) }));
    }
  }

  /** A file chosen in the page's own picker. */
  function importText(content: string) {
    try {
      takeIn(parseConfigFile(content));
    } catch (e) {
      say('error', t('precheckPage.importFailed', { error: errorText(e) }));
    }
  }

  async function exportList() {
    ui.notice = null;
    try {
      await api.ExportConfig(exportMap(list.value));
      say('ok', t('precheckPage.exported'));
    } catch (e) {
      if (!noDialog(e)) return say('error', t('precheckPage.exportFailed', { error: errorText(e) }));
      const now = new Date();
      const day = localStamp(now).slice(0, 10);
      download(configFileText(list.value, localStamp(now)), `vorn-servers-config-${day}.json`, 'application/json');
      say('ok', t('precheckPage.exported'));
    }
  }

  // ---- report ----

  function report(): string | null {
    const servers = list.value.map((e) => ({ name: e.name, address: addressOf(e), run: runs.get(e.name) }));
    if (!servers.some((s) => s.run?.state === 'done' || s.run?.state === 'failed')) {
      say('error', t('precheckPage.noResults'));
      return null;
    }
    return reportText(servers, language.value, reportTime(new Date(), language.value));
  }

  async function exportReport() {
    ui.notice = null;
    const text = report();
    if (text === null) return;
    try {
      await api.ExportValidationReport(text);
      say('ok', t('precheckPage.reportExported'));
    } catch (e) {
      if (!noDialog(e)) return say('error', t('precheckPage.exportFailed', { error: errorText(e) }));
      download(text, downloadName(new Date()), 'text/plain;charset=utf-8');
      say('ok', t('precheckPage.reportExported'));
    }
  }

  async function copyReport() {
    ui.notice = null;
    const text = report();
    if (text === null) return;
    try {
      await writeClipboard(text);
      say('ok', t('precheckPage.reportCopied'));
    } catch {
      say('error', t('precheckPage.copyFailed'));
    }
  }

  function toggle(set: Set<string>, key: string) {
    if (set.has(key)) set.delete(key);
    else set.add(key);
  }

  return {
    list,
    runs,
    ui,
    counts,
    busy,
    isBusy,
    needs,
    entryOf,
    runOne,
    runAll,
    rerunFailed,
    failedCount,
    stop,
    save,
    remove,
    importList,
    importText,
    setFilePicker,
    exportList,
    exportReport,
    copyReport,
    toggleOpen: (name: string) => toggle(ui.open, name),
    toggleDetails: (key: string) => toggle(ui.details, key),
  };
}

export type PreCheckPage = ReturnType<typeof create>;

let page: PreCheckPage | null = null;
let scope: ReturnType<typeof effectScope> | null = null;

/** The pre-check state of this login, created on first use; tabs come and go, it stays. */
export function usePreCheck(): PreCheckPage {
  if (!page) {
    scope = effectScope(true);
    page = scope.run(create)!;
  }
  return page;
}

/**
 * Logout: nothing waiting starts any more, and the typed passwords and the results go with the
 * state (the list itself is in storage). A check under way finishes into the forgotten state.
 */
export function endPreCheckSession(): void {
  page?.stop();
  scope?.stop();
  page = null;
  scope = null;
}
