// The modules of the navigation tabs, in their order.
export type ModuleId = 'hub' | 'ipchange' | 'precheck' | 'history';

export const MODULES: readonly { id: ModuleId; labelKey: string; icon: string }[] = [
  { id: 'hub', labelKey: 'modules.hub', icon: '🧩' },
  { id: 'ipchange', labelKey: 'modules.ipchange', icon: '🔀' },
  { id: 'precheck', labelKey: 'modules.precheck', icon: '🩺' },
  { id: 'history', labelKey: 'modules.history', icon: '📜' },
];

export const DEFAULT_MODULE: ModuleId = 'hub';
