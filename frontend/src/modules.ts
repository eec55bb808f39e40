// The modules of the navigation tabs. This build has one: the Hub expansion.
export type ModuleId = 'hub';

export const MODULES: readonly { id: ModuleId; labelKey: string; icon: string }[] = [
  { id: 'hub', labelKey: 'modules.hub', icon: '🧩' },
];

export const DEFAULT_MODULE: ModuleId = 'hub';
