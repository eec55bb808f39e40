// The IP change's configuration phase: the cluster's name and the database password fetched from
// the CM, the connection tests of the four servers, and the check of the form (its required
// fields, then the back end's check) before the execution starts.
import { reactive, watch } from 'vue';
import { api } from '@/api';
import { errorText } from '@/helpers';
import type { ChangeContext } from './context';
import { SERVER_KINDS, fieldOfRefusal, missingFields, serverRecords, type FieldId, type ServerKind } from './form';

export type FetchState = 'idle' | 'fetching' | 'done' | 'failed';

export interface ConnectionSummary {
  succeeded: number;
  failed: number;
  /** a failed server's answer: its message and, under it, its error (empty when it has none) */
  failedServers: { kind: ServerKind; message: string; error: string }[];
}

export function configPhase({ form, addresses, config }: ChangeContext) {
  const s = reactive({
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

  return { s, fetchCluster, fetchMySQL, testAll, checkConfiguration };
}
