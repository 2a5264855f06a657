// Records exchanged with the daemon's JSON API.

import type { TaskRecord } from "./task_record";

export interface RunnerInfo {
  baseVersion: string;
  buildTime: string;
  commit: string;
  hostname: string;
  name: string;
  pid: number;
  startedAt: string;
  variant: string;
  version: string;
}

export interface RepoSummary {
  key: string;
  name: string;
  rootDir: string;
  workspacesCount: number;
}

export interface WorkspaceSummary {
  key: string;
  repoKey: string;
  rootDir: string;
  head?: string;
  branch?: string;
  label?: string;
  velmoraTaskId?: string;
  detached?: boolean;
  hasRunner?: boolean;
  problems?: Problem[];
}

export interface ProjectSummary {
  key: string;
  name: string;
  rootDir: string;
  tasksCount: number;
}

export interface ProcessState {
  cmd: string;
  name: string;
  pid: number;
  ports?: number[];
  startedAt: string;
  stderrLog: string;
  stdoutLog: string;
}

/** A task as the API answers it (the record is made from the daemon's field list), with what
 *  only the task detail adds. */
export interface TaskState extends TaskRecord {
  failure?: TaskFailure;
}

/** A process the task file declares, with its ports. */
export interface DeclaredProcessState {
  name: string;
  ports?: number[];
}

/** An HTTP readiness probe of the task file. */
export interface HTTPProbeState {
  name: string;
  url: string;
}

export interface TaskUsage {
  cpuPercent: number;
  rssBytes: number;
  processCount?: number;
  /** Each process of the run; only in the task detail. */
  processes?: ProcessUsage[];
}

export interface ProcessUsage {
  pid: number;
  command: string;
  cpuPercent: number;
  rssBytes: number;
}

export interface TaskFailure {
  message: string;
  process?: string;
  exitCode?: number;
  stderrTail?: string[];
}

/** A task file or env file that failed to load. */
export interface Problem {
  path: string;
  message: string;
}

export interface TaskRun {
  runId: string;
  status: string;
  startedAt?: string;
  stoppedAt?: string;
  durationMs?: number;
  current: boolean;
  logs?: LogFile[];
}

export interface LogMatch {
  offset: number;
  line: number;
  text: string;
}

export interface LogSearch {
  matches: LogMatch[];
  truncated: boolean;
  size: number;
}

export interface BulkResult {
  key: string;
  status: string;
  error?: string;
}

export interface LogFile {
  modTime: string;
  name: string;
  size: number;
}

export interface LogTail {
  file: string;
  offset: number;
  nextOffset: number;
  text: string;
  truncated?: boolean;
  eof: boolean;
  /** Where the chunk starts when it was asked for with `before`. */
  start?: number;
}

export interface ReadinessReport {
  taskName: string;
  description?: string;
  configPath?: string;
  ready: boolean;
  status: string;
  reasons?: string[];
  missing?: string[];
  missingRequired?: string[];
  missingSecrets?: string[];
  warnings?: string[];
}

export interface ExplainSelector {
  name: string;
  value?: string;
  source?: string;
  kind?: string;
}

export interface ExplainLayer {
  kind: string;
  path?: string;
  loaded: boolean;
}

export interface ExplainVariable {
  name: string;
  value?: string;
  displayValue?: string;
  secret: boolean;
  required: boolean;
  finalSource?: string;
  history?: string[];
  overridden: boolean;
}

export interface ExplainReport extends ReadinessReport {
  summary: {
    taskName: string;
    description?: string;
    ready: boolean;
    status: string;
    reasons?: string[];
    processCount: number;
    selectorCount: number;
    layerCount: number;
    variableCount: number;
    missingCount: number;
  };
  context: {
    autoDirs?: string[];
    includeSets?: string[];
    resolvedIncludeSets?: string[];
    required?: string[];
  };
  selectors?: ExplainSelector[];
  layers?: ExplainLayer[];
  variables?: ExplainVariable[];
}

export interface InjectedEnvs {
  runId: string;
  updatedAt: string;
  base?: Record<string, string>;
  processes?: { name: string; env?: Record<string, string> }[];
}

export interface ResolvedLink {
  name?: string;
  url: string;
  access?: string;
  description?: string;
  openable: boolean;
  source: string;
}

export interface ResolvedRef {
  type: string;
  provider?: string;
  key: string;
  resolvedKey?: string;
}

export interface ResolvedResource {
  id: string;
  localId: string;
  name: string;
  kind?: string;
  projectKey?: string;
  workspaceKey: string;
  repoKey?: string;
  rootDir?: string;
  description?: string;
  aliases?: string[];
  tags?: string[];
  owners?: string[];
  status?: string;
  sourcePath?: string;
  refs?: ResolvedRef[];
  links?: ResolvedLink[];
}

export interface VelmoraWorkspaceView {
  workspaceKey?: string;
  velmoraProjectId: string;
  velmoraTaskId?: string;
  rootDir: string;
  label?: string;
  branch?: string;
  tasks: TaskState[];
}

export interface VelmoraScope {
  catalog: unknown;
  context: {
    velmoraProjectId?: string;
    velmoraTaskId?: string;
    scope: string;
    rootDirs: string[] | null;
    label?: string;
    returnUrl?: string;
  };
  workspaces: VelmoraWorkspaceView[];
}
