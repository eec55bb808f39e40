// What the IP change's parts share: the form, where the change stands, where the servers are
// reached now, the records sent, and the page's notice. change.ts makes it; its parts (config.ts,
// transfer.ts, rows.ts, execution.ts) take it.
import type { IPChangeConfig } from '@/api';
import type { useLanguage } from '@/composables/language';
import type { Addresses, IPChangeForm } from './form';
import type { Progress } from './steps';

export interface ChangeContext {
  t: ReturnType<typeof useLanguage>['t'];
  form: IPChangeForm;
  progress: Progress;
  /** where the change stands, into local storage */
  saveProgress: () => void;
  /** where the servers are reached now: their new addresses once the switch answered */
  addresses: () => Addresses;
  /** the change's record, at those addresses */
  config: () => IPChangeConfig;
  /** the page's notice (files, the report's copy) */
  notify: (cls: 'ok' | 'error', text: string) => void;
}

/** Seconds since the epoch, in the names of downloaded files. */
export const stamp = () => Math.floor(Date.now() / 1000);
