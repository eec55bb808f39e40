// The back end's operations, as the page calls them. Every call goes through `api` below; nothing
// else in the page names an operation.
//
// OPERATIONS repeats the program's own table (`vorn call --list`) in its order: for each operation
// the kinds of its arguments, the kind of its answer and whether it can reject. The argument and
// answer types of `api` are derived from it, and tests/contract.test.ts holds it against the
// program, so a renamed, reordered or retyped operation fails there.
import { bridge, call, type EventListener } from './bridge';
import { markStored } from './clusters/remembered';

// ---- records crossing the bridge, with their JSON keys ------------------------------------------

export interface ServerConfig {
  type: string;
  publicIP: string;
  privateIP: string;
  sshPort: number;
  sshUser: string;
  sshPassword: string;
  /** what the account's sudo is given when it asks; absent: the SSH password */
  sudoPassword?: string;
  /** empty when left out */
  domain?: string;
  /** empty when left out */
  netmask?: string;
  /** one level only; absent for none */
  jumpHost?: ServerConfig;
}

export interface SSHTestResult {
  success: boolean;
  message: string;
  /** absent when empty */
  error?: string;
  /** absent when empty */
  details?: string;
}

export interface PreCheckItem {
  id: number;
  name: string;
  status: 'success' | 'info' | 'warning' | 'error' | string;
  message: string;
  output: string;
  required: boolean;
  autoFix: boolean;
  fixMessage: string;
  error: string;
}

export interface PreCheckResult {
  serverType: string;
  serverName: string;
  success: boolean;
  totalItems: number;
  passedItems: number;
  items: PreCheckItem[];
  startTime: string;
  endTime: string;
  duration: number;
}

export interface AllPreCheckResult {
  success: boolean;
  servers: Record<string, PreCheckResult>;
  summary: string;
}

export interface ServerConfigFile {
  version: string;
  exportDate: string;
  servers: Record<string, ServerConfig>;
}

export interface LoginResult {
  role: 'admin' | 'user' | string;
}

export interface FirstStartNotice {
  /** absolute path of the file holding the first-start password of "admin" */
  initialPasswordFile: string;
}

export interface ORVConfig {
  region_key: string;
  auth_code: string;
  key_name: string;
}

/** Sent under its field names. */
export interface HubExpansionConfig {
  ORVConfig: ServerConfig;
  HubInternalIP: string;
  HubUser: string;
  HubPassword: string;
  HubPort: number;
  SBCInternalIP: string;
  InstallPackageURL: string;
  RegionKey: string;
  AuthCode: string;
  Disk1: string;
  Disk2: string;
}

/** Sent under its field names. */
export interface HubInstallConfig {
  RegionKey: string;
  AuthCode: string;
  SNPrefix: string;
  Disk1: string;
  Disk2: string;
}

export interface StepResult {
  step_name: string;
  step_number: number;
  success: boolean;
  in_progress: boolean;
  output: string;
  error: string;
  duration: number;
}

export interface HubInstallResult {
  success: boolean;
  steps: StepResult[];
  total_steps: number;
  success_steps: number;
  already_installed?: boolean;
  already_installed_reason?: string;
}

export interface VerifyCheckItem {
  name: string;
  status: 'OK' | 'WARNING' | 'ERROR' | string;
  message: string;
  output: string;
  nameKey?: string;
  messageKey?: string;
  messageParams?: Record<string, string | number>;
}

export interface DatabaseVerifyResult {
  found: boolean;
  data: string;
  message: string;
  messageKey?: string;
  messageParams?: Record<string, string | number>;
}

export interface HubVerifyResult {
  success: boolean;
  checks: VerifyCheckItem[];
  database_info?: DatabaseVerifyResult;
}

// ---- the IP change ------------------------------------------------------------------------------

export interface IPSet {
  cm: string;
  sbc: string;
  proxy: string;
}

export interface InternalIPSet extends IPSet {
  hub: string;
}

export interface IPChangeConfig {
  cmServer: ServerConfig;
  sbcServer: ServerConfig;
  proxyServer: ServerConfig;
  hubServer: ServerConfig;
  oldIPs: IPSet;
  newIPs: IPSet;
  domains: IPSet;
  internalIPs: InternalIPSet;
  clusterName: string;
  mysqlPassword: string;
}

/** One step of the IP change (the Hub's steps have a record of their own). */
export interface IPChangeStepResult {
  stepId: string;
  name: string;
  server: string;
  command: string;
  success: boolean;
  message: string;
  output: string;
  error: string;
  startTime: string;
  endTime: string;
  duration: number;
}

/** One row of a phase's table, listed before the phase runs. */
export interface PhaseStep {
  stepId: string;
  name: string;
  /** "CM", "SBC", "Proxy", "Hub", or empty for a row that runs on no server */
  server: string;
}

/** A line of a file that a configuration step would change. */
export interface PreviewLine {
  line: number;
  before: string;
  after: string;
}

/** A row that a database statement would change (a deleted row has no new value). */
export interface PreviewRow {
  key: number;
  before: string;
  after: string;
  deleted: boolean;
}

/** What one configuration or database step would do, asked without writing anything. */
export interface StepPreview {
  stepId: string;
  name: string;
  server: string;
  /** the file or the table */
  target: string;
  success: boolean;
  message: string;
  error: string;
  /** occurrences a file step would replace, rows a statement would change */
  count: number;
  lines: PreviewLine[];
  rows: PreviewRow[];
}

/** A change's backup set: its folder, when it was made (UTC), what the restore needs that it lacks. */
export interface BackupSetInfo {
  path: string;
  time: string;
  missing: string[];
}

export interface DNSCheckResult {
  domain: string;
  expectedIp: string;
  resolvedIp: string;
  match: boolean;
  error?: string;
}

export interface IPSwitchResult {
  server: string;
  oldIp: string;
  newIp: string;
  success: boolean;
  message: string;
  error?: string;
}

export interface ValidationCheckItem {
  name: string;
  process: string;
  ports: string;
  minPort: number;
  success: boolean;
  message: string;
  messageKey: string;
}

export interface ServerValidationResult {
  serverType: string;
  serverName: string;
  success: boolean;
  items: ValidationCheckItem[];
  summary: string;
  startTime: string;
  endTime: string;
  duration: number;
}

export interface AllValidationResult {
  success: boolean;
  servers: Record<string, ServerValidationResult>;
  summary: string;
}

/** One step of a journal run: its start and end records together. */
export interface JournalStep {
  operation: string;
  server: string;
  stepId: string;
  name: string;
  /** as shown: a secret reads *** */
  command: string;
  user: string;
  start: string;
  /** empty while it has not ended */
  end: string;
  durationMs: number;
  outcome: 'success' | 'failed' | 'running' | 'interrupted' | string;
  exitStatus: number | null;
  message: string;
  error: string;
  /** the end of the output */
  output: string;
}

/** A run of the journal (a Hub installation, an IP change, a session of single commands). */
export interface JournalRun {
  id: string;
  kind: 'hub' | 'ipchange' | 'commands' | string;
  cluster: string;
  user: string;
  start: string;
  end: string;
  durationMs: number;
  outcome: 'succeeded' | 'failed' | 'running' | 'interrupted' | 'empty' | string;
  stepCount: number;
  failedSteps: number;
  lastOperation: string;
  lastStepId: string;
  lastStepName: string;
}

export interface JournalRunDetail {
  run: JournalRun;
  steps: JournalStep[];
  /** lines that were not a whole record (cut off by a crash), left out */
  skippedLines: number;
}

/** One server of a kept cluster: a server record without its passwords. */
export interface ClusterServer {
  publicIP: string;
  privateIP: string;
  sshPort: number;
  sshUser: string;
  domain?: string;
  netmask?: string;
  /** a Hub reached through CM or SBC */
  jumpHost?: ClusterServer;
  /** answers only: where a password is remembered ('' or absent: not; 'run'; 'computer') */
  sshPasswordKept?: '' | 'run' | 'computer' | string;
  sudoPasswordKept?: '' | 'run' | 'computer' | string;
  databasePasswordKept?: '' | 'run' | 'computer' | string;
}

/** A cluster the program keeps (never a password in it). */
export interface Cluster {
  name: string;
  cm: ClusterServer;
  sbc: ClusterServer;
  proxy: ClusterServer;
  hubs: ClusterServer[];
  regionKey?: string;
  /** when it was last saved */
  updated?: string;
}

/** Whether "on this computer" can be offered: the keyring answers, else why not. */
export interface PasswordKeeping {
  computer: boolean;
  why?: string;
}

/** Which password: its kind and the record of the account it opens (its passwords not looked at). */
export interface PasswordRef {
  kind: 'ssh' | 'sudo' | 'database';
  server: ServerConfig;
}

/** The records by the names the program's table uses for them. */
interface Records {
  ORVConfig: ORVConfig;
  HubExpansionConfig: HubExpansionConfig;
  HubInstallConfig: HubInstallConfig;
  StepResult: StepResult;
  HubInstallResult: HubInstallResult;
  HubVerifyResult: HubVerifyResult;
  ServerConfig: ServerConfig;
  SSHTestResult: SSHTestResult;
  PreCheckItem: PreCheckItem;
  PreCheckResult: PreCheckResult;
  AllPreCheckResult: AllPreCheckResult;
  ServerConfigFile: ServerConfigFile;
  LoginResult: LoginResult;
  FirstStartNotice: FirstStartNotice;
  IPChangeConfig: IPChangeConfig;
  IPChangeStepResult: IPChangeStepResult;
  DNSCheckResult: DNSCheckResult;
  IPSwitchResult: IPSwitchResult;
  AllValidationResult: AllValidationResult;
  PhaseStep: PhaseStep;
  JournalRun: JournalRun;
  JournalRunDetail: JournalRunDetail;
  StepPreview: StepPreview;
  BackupSetInfo: BackupSetInfo;
  Cluster: Cluster;
  PasswordKeeping: PasswordKeeping;
  PasswordRef: PasswordRef;
}

// ---- the table ----------------------------------------------------------------------------------

export interface OperationContract {
  readonly args: readonly string[];
  readonly answer: string;
  readonly rejects: boolean;
}

export const OPERATIONS = {
  Greet: { args: ['text'], answer: 'text', rejects: false },
  TestSSHConnection: { args: ['ServerConfig'], answer: 'SSHTestResult', rejects: false },
  ExecuteCommand: { args: ['ServerConfig', 'text'], answer: 'text', rejects: true },
  GetServerInfo: { args: ['ServerConfig'], answer: 'map of text', rejects: true },
  TestHubConnectionViaJumphost: {
    args: ['ServerConfig', 'text', 'integer', 'text', 'text'],
    answer: 'SSHTestResult',
    rejects: false,
  },
  ConnectORV: { args: ['ServerConfig'], answer: 'nothing', rejects: true },
  GetORVConfig: { args: [], answer: 'ORVConfig', rejects: true },
  ConnectHub: { args: ['HubExpansionConfig'], answer: 'nothing', rejects: true },
  CreateHubConfigFile: { args: ['HubExpansionConfig'], answer: 'text', rejects: true },
  DownloadHubPackage: { args: ['text'], answer: 'nothing', rejects: true },
  DownloadHubPackageChecked: { args: ['text', 'text'], answer: 'text', rejects: true },
  ExtractHubPackage: { args: [], answer: 'nothing', rejects: true },
  InstallHub: { args: ['HubInstallConfig'], answer: 'HubInstallResult', rejects: true },
  ExecuteHubInstallStep: { args: ['integer', 'HubInstallConfig'], answer: 'StepResult', rejects: true },
  CheckHubInstallStatus: { args: [], answer: 'StepResult', rejects: true },
  RebootHub: { args: [], answer: 'nothing', rejects: true },
  VerifyHubInstallation: { args: ['text'], answer: 'HubVerifyResult', rejects: true },
  RunPreCheck: { args: ['ServerConfig'], answer: 'PreCheckResult', rejects: true },
  RunPreCheckAll: { args: ['map of ServerConfig'], answer: 'AllPreCheckResult', rejects: false },
  GetClusterName: { args: ['ServerConfig'], answer: 'text', rejects: true },
  GetMySQLPassword: { args: ['ServerConfig'], answer: 'text', rejects: true },
  ExecuteAllBackups: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  ExecuteBackupStep: { args: ['IPChangeConfig', 'text'], answer: 'IPChangeStepResult', rejects: false },
  CheckAllDNS: { args: ['IPChangeConfig'], answer: 'map of DNSCheckResult', rejects: false },
  StopCMServices: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  StopClusterServices: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  ExecuteServiceStep: { args: ['IPChangeConfig', 'text'], answer: 'IPChangeStepResult', rejects: false },
  UpdateAllConfigs: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  ExecuteConfigUpdate: { args: ['IPChangeConfig', 'text'], answer: 'IPChangeStepResult', rejects: false },
  GetConfigFile: { args: ['IPChangeConfig', 'text', 'text'], answer: 'text', rejects: true },
  GetDatabaseTables: { args: [], answer: 'list of text', rejects: false },
  QueryDatabaseTable: { args: ['IPChangeConfig', 'text'], answer: 'text', rejects: true },
  UpdateDatabase: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  ExecuteDatabaseUpdate: { args: ['IPChangeConfig', 'text'], answer: 'IPChangeStepResult', rejects: false },
  SwitchToNewIP: { args: ['IPChangeConfig'], answer: 'list of IPSwitchResult', rejects: true },
  RestartAllServices: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  ExecuteRestartStep: { args: ['IPChangeConfig', 'text'], answer: 'IPChangeStepResult', rejects: false },
  RestoreWatchdog: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  ExecuteWatchdogStep: { args: ['IPChangeConfig', 'text'], answer: 'IPChangeStepResult', rejects: false },
  ValidateAllServers: { args: ['IPChangeConfig'], answer: 'AllValidationResult', rejects: false },
  CheckIPChangeConfig: { args: ['IPChangeConfig'], answer: 'nothing', rejects: true },
  GetPhaseSteps: { args: ['text'], answer: 'list of PhaseStep', rejects: true },
  PreviewConfigUpdate: { args: ['IPChangeConfig', 'text'], answer: 'list of StepPreview', rejects: false },
  PreviewAllConfigs: { args: ['IPChangeConfig'], answer: 'list of StepPreview', rejects: false },
  PreviewDatabaseUpdate: { args: ['IPChangeConfig', 'text'], answer: 'list of StepPreview', rejects: false },
  PreviewDatabase: { args: ['IPChangeConfig'], answer: 'list of StepPreview', rejects: false },
  FindBackupSet: { args: ['IPChangeConfig'], answer: 'BackupSetInfo', rejects: true },
  RestoreFromBackup: { args: ['IPChangeConfig'], answer: 'list of IPChangeStepResult', rejects: false },
  ExecuteRestoreStep: { args: ['IPChangeConfig', 'text'], answer: 'IPChangeStepResult', rejects: false },
  ExportConfig: { args: ['map of ServerConfig'], answer: 'nothing', rejects: true },
  ImportConfig: { args: [], answer: 'ServerConfigFile or null', rejects: true },
  SaveConfigToFile: { args: ['text'], answer: 'nothing', rejects: true },
  LoadConfigFromFile: { args: [], answer: 'text', rejects: true },
  ExportValidationReport: { args: ['text'], answer: 'nothing', rejects: true },
  Login: { args: ['text', 'text'], answer: 'LoginResult', rejects: true },
  LoginNotice: { args: [], answer: 'FirstStartNotice or null', rejects: false },
  GetPageDefaults: { args: [], answer: 'map of text', rejects: false },
  Logout: { args: [], answer: 'nothing', rejects: true },
  CancelCall: { args: ['text'], answer: 'boolean', rejects: false },
  ListRuns: { args: [], answer: 'list of JournalRun', rejects: true },
  GetRun: { args: ['text'], answer: 'JournalRunDetail', rejects: true },
  GetRunReport: { args: ['text'], answer: 'text', rejects: true },
  ExportRunReport: { args: ['text'], answer: 'nothing', rejects: true },
  ListClusters: { args: [], answer: 'list of Cluster', rejects: true },
  GetCluster: { args: ['text'], answer: 'Cluster', rejects: true },
  SaveCluster: { args: ['Cluster', 'boolean'], answer: 'nothing', rejects: true },
  RenameCluster: { args: ['text', 'text'], answer: 'nothing', rejects: true },
  DeleteCluster: { args: ['text'], answer: 'nothing', rejects: true },
  GetPasswordKeeping: { args: [], answer: 'PasswordKeeping', rejects: false },
  RememberPassword: { args: ['PasswordRef', 'text', 'text'], answer: 'nothing', rejects: true },
  ForgetPassword: { args: ['PasswordRef'], answer: 'nothing', rejects: true },
  RememberedPasswords: { args: ['list of PasswordRef'], answer: 'list of text', rejects: false },
} as const satisfies Record<string, OperationContract>;

export type OperationName = keyof typeof OPERATIONS;

/** The TypeScript type of a kind of the table. */
export type KindType<K extends string> = K extends `${infer E} or null`
  ? KindType<E> | null
  : K extends 'text'
    ? string
    : K extends 'integer'
      ? number
      : K extends 'boolean'
        ? boolean
        : K extends 'nothing'
          ? null
          : K extends `list of ${infer E}`
            ? KindType<E>[]
            : K extends `map of ${infer E}`
              ? Record<string, KindType<E>>
              : K extends keyof Records
                ? Records[K]
                : never;

type KindTypes<T extends readonly string[]> = {
  -readonly [I in keyof T]: T[I] extends string ? KindType<T[I]> : never;
};
export type Args<N extends OperationName> = KindTypes<(typeof OPERATIONS)[N]['args']>;
export type Answer<N extends OperationName> = KindType<(typeof OPERATIONS)[N]['answer']>;

function invoke<N extends OperationName>(name: N, ...args: Args<N>): Promise<Answer<N>> {
  // an empty password field whose password the program remembers asks it to fill that in
  return call<Answer<N>>(name, ...markStored(name, args as unknown[]));
}

// ---- one function per operation -----------------------------------------------------------------

export const api: { readonly [N in OperationName]: (...args: Args<N>) => Promise<Answer<N>> } = {
  Greet: (name) => invoke('Greet', name),
  TestSSHConnection: (server) => invoke('TestSSHConnection', server),
  ExecuteCommand: (server, command) => invoke('ExecuteCommand', server, command),
  GetServerInfo: (server) => invoke('GetServerInfo', server),
  TestHubConnectionViaJumphost: (orv, hubIP, hubPort, hubUser, hubPassword) =>
    invoke('TestHubConnectionViaJumphost', orv, hubIP, hubPort, hubUser, hubPassword),
  ConnectORV: (server) => invoke('ConnectORV', server),
  GetORVConfig: () => invoke('GetORVConfig'),
  ConnectHub: (config) => invoke('ConnectHub', config),
  CreateHubConfigFile: (config) => invoke('CreateHubConfigFile', config),
  DownloadHubPackage: (url) => invoke('DownloadHubPackage', url),
  DownloadHubPackageChecked: (url, sha256) => invoke('DownloadHubPackageChecked', url, sha256),
  ExtractHubPackage: () => invoke('ExtractHubPackage'),
  InstallHub: (config) => invoke('InstallHub', config),
  ExecuteHubInstallStep: (step, config) => invoke('ExecuteHubInstallStep', step, config),
  CheckHubInstallStatus: () => invoke('CheckHubInstallStatus'),
  RebootHub: () => invoke('RebootHub'),
  VerifyHubInstallation: (hubIP) => invoke('VerifyHubInstallation', hubIP),
  RunPreCheck: (server) => invoke('RunPreCheck', server),
  RunPreCheckAll: (servers) => invoke('RunPreCheckAll', servers),
  GetClusterName: (server) => invoke('GetClusterName', server),
  GetMySQLPassword: (server) => invoke('GetMySQLPassword', server),
  ExecuteAllBackups: (config) => invoke('ExecuteAllBackups', config),
  ExecuteBackupStep: (config, stepId) => invoke('ExecuteBackupStep', config, stepId),
  CheckAllDNS: (config) => invoke('CheckAllDNS', config),
  StopCMServices: (config) => invoke('StopCMServices', config),
  StopClusterServices: (config) => invoke('StopClusterServices', config),
  ExecuteServiceStep: (config, stepId) => invoke('ExecuteServiceStep', config, stepId),
  UpdateAllConfigs: (config) => invoke('UpdateAllConfigs', config),
  ExecuteConfigUpdate: (config, stepId) => invoke('ExecuteConfigUpdate', config, stepId),
  GetConfigFile: (config, server, path) => invoke('GetConfigFile', config, server, path),
  GetDatabaseTables: () => invoke('GetDatabaseTables'),
  QueryDatabaseTable: (config, table) => invoke('QueryDatabaseTable', config, table),
  UpdateDatabase: (config) => invoke('UpdateDatabase', config),
  ExecuteDatabaseUpdate: (config, stepId) => invoke('ExecuteDatabaseUpdate', config, stepId),
  SwitchToNewIP: (config) => invoke('SwitchToNewIP', config),
  RestartAllServices: (config) => invoke('RestartAllServices', config),
  ExecuteRestartStep: (config, stepId) => invoke('ExecuteRestartStep', config, stepId),
  RestoreWatchdog: (config) => invoke('RestoreWatchdog', config),
  ExecuteWatchdogStep: (config, stepId) => invoke('ExecuteWatchdogStep', config, stepId),
  ValidateAllServers: (config) => invoke('ValidateAllServers', config),
  CheckIPChangeConfig: (config) => invoke('CheckIPChangeConfig', config),
  GetPhaseSteps: (phase) => invoke('GetPhaseSteps', phase),
  PreviewConfigUpdate: (config, stepId) => invoke('PreviewConfigUpdate', config, stepId),
  PreviewAllConfigs: (config) => invoke('PreviewAllConfigs', config),
  PreviewDatabaseUpdate: (config, stepId) => invoke('PreviewDatabaseUpdate', config, stepId),
  PreviewDatabase: (config) => invoke('PreviewDatabase', config),
  FindBackupSet: (config) => invoke('FindBackupSet', config),
  RestoreFromBackup: (config) => invoke('RestoreFromBackup', config),
  ExecuteRestoreStep: (config, stepId) => invoke('ExecuteRestoreStep', config, stepId),
  ExportConfig: (servers) => invoke('ExportConfig', servers),
  ImportConfig: () => invoke('ImportConfig'),
  SaveConfigToFile: (content) => invoke('SaveConfigToFile', content),
  LoadConfigFromFile: () => invoke('LoadConfigFromFile'),
  ExportValidationReport: (report) => invoke('ExportValidationReport', report),
  Login: (username, password) => invoke('Login', username, password),
  LoginNotice: () => invoke('LoginNotice'),
  GetPageDefaults: () => invoke('GetPageDefaults'),
  Logout: () => invoke('Logout'),
  CancelCall: (callId) => invoke('CancelCall', callId),
  ListRuns: () => invoke('ListRuns'),
  GetRun: (runId) => invoke('GetRun', runId),
  GetRunReport: (runId) => invoke('GetRunReport', runId),
  ExportRunReport: (runId) => invoke('ExportRunReport', runId),
  ListClusters: () => invoke('ListClusters'),
  GetCluster: (name) => invoke('GetCluster', name),
  SaveCluster: (cluster, replace) => invoke('SaveCluster', cluster, replace),
  RenameCluster: (name, newName) => invoke('RenameCluster', name, newName),
  DeleteCluster: (name) => invoke('DeleteCluster', name),
  GetPasswordKeeping: () => invoke('GetPasswordKeeping'),
  RememberPassword: (ref, password, where) => invoke('RememberPassword', ref, password, where),
  ForgetPassword: (ref) => invoke('ForgetPassword', ref),
  RememberedPasswords: (refs) => invoke('RememberedPasswords', refs),
};

// ---- followed calls ------------------------------------------------------------------------------

/** A call made with a call id: its events go to the listener until its answer; it can be cancelled. */
export interface Followed<T> {
  callId: string;
  answer: Promise<T>;
}

/** Calls an operation so that its events can be followed and the call cancelled (`cancelCall`). */
export function follow<N extends OperationName>(name: N, args: Args<N>, listener: EventListener): Followed<Answer<N>> {
  const f = bridge().follow(name, markStored(name, args as unknown[]), listener);
  return { callId: f.callId, answer: f.answer as Promise<Answer<N>> };
}

/** The error text of a call that its caller cancelled. */
export const CALL_CANCELLED = '操作已取消';

/** True when a call's error is its cancel, not a failure. */
export const isCancelled = (error: unknown) =>
  (error instanceof Error ? error.message : String(error)) === CALL_CANCELLED;

// ---- what a failed login means ------------------------------------------------------------------

/** Login's refusal of a wrong user name or password, exactly as the program words it. */
export const INVALID_LOGIN = 'invalid username or password';
/** How Login's error begins when the settings that hold the accounts cannot be read. */
export const SETTINGS_UNREADABLE = 'cannot read the settings';

export type LoginFailure =
  { kind: 'credentials' } | { kind: 'settings'; detail: string } | { kind: 'unavailable'; detail: string };

/**
 * Tells a wrong user name or password apart from a login that could not be checked at all: the
 * settings unreadable, or the call itself failing (no token, HTTP error, the program gone).
 */
export function classifyLoginFailure(error: unknown): LoginFailure {
  const detail = error instanceof Error ? error.message : String(error);
  if (detail === INVALID_LOGIN) return { kind: 'credentials' };
  if (detail.startsWith(`${SETTINGS_UNREADABLE}:`)) return { kind: 'settings', detail };
  return { kind: 'unavailable', detail };
}
