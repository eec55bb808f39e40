// The history tab's state and actions: the runs (read again on each visit and on demand), the run
// opened, and its export as a text report (the window's save dialog, or a download in browser
// mode).
import { reactive } from 'vue';
import { api, type JournalRun, type JournalRunDetail } from '@/api';
import { download, errorText, noDialog } from '@/helpers';
import { reportFileName } from './runs';

export function useHistory() {
  const state = reactive({
    runs: [] as JournalRun[],
    loading: false,
    error: '',
    open: null as JournalRunDetail | null,
    openError: '',
    exported: '',
  });

  async function refresh() {
    state.loading = true;
    state.error = '';
    try {
      state.runs = await api.ListRuns();
      if (state.open) {
        const id = state.open.run.id;
        if (state.runs.some((r) => r.id === id)) await openRun(id);
        else state.open = null;
      }
    } catch (e) {
      state.error = errorText(e);
    } finally {
      state.loading = false;
    }
  }

  async function openRun(id: string) {
    state.openError = '';
    state.exported = '';
    try {
      state.open = await api.GetRun(id);
    } catch (e) {
      state.openError = errorText(e);
    }
  }

  /** Saves the open run's report; answers whether it was saved (false: cancelled or failed). */
  async function exportRun(): Promise<boolean> {
    if (!state.open) return false;
    state.openError = '';
    const run = state.open.run;
    try {
      try {
        await api.ExportRunReport(run.id);
      } catch (e) {
        if (!noDialog(e)) throw e;
        download(await api.GetRunReport(run.id), reportFileName(run), 'text/plain;charset=utf-8');
      }
      state.exported = run.id;
      return true;
    } catch (e) {
      state.openError = errorText(e);
      return false;
    }
  }

  return { state, refresh, openRun, exportRun, close: () => (state.open = null) };
}
