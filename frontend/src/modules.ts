// The modules of the navigation tabs: the Hub expansion and the IP change.
export type ModuleId = 'hub' | 'ipchange';

export const MODULES: readonly { id: ModuleId; labelKey: string; icon: string }[] = [
  { id: 'hub', labelKey: 'modules.hub', icon: '🧩' },
  { id: 'ipchange', labelKey: 'modules.ipchange', icon: '🔀' },
];

export const DEFAULT_MODULE: ModuleId = 'hub';
