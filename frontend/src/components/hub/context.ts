import { inject, type InjectionKey } from 'vue';
import type { HubWizard } from '@/hub/wizard';

export const WIZARD: InjectionKey<HubWizard> = Symbol('hub wizard');

/** The wizard of the enclosing HubWizard view. */
export function useWizard(): HubWizard {
  const w = inject(WIZARD);
  if (!w) throw new Error('no Hub wizard around this step');
  return w;
}
