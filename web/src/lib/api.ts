import type {
  BulkResult,
  ExplainReport,
  LogSearch,
  Problem,
  TaskRun,
  InjectedEnvs,
  LogFile,
  LogTail,
  ProjectSummary,
  ReadinessReport,
  RepoSummary,
  ResolvedResource,
  RunnerInfo,
  TaskState,
  VelmoraScope,
  WorkspaceSummary,
} from './types';
import { texts } from './texts';
import { authHeaders } from './auth';

export const API_BASE = '/vantor/api';

const enc = encodeURIComponent;

function qs(params: Record<string, string | number | undefined>): string {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '') p.set(k, String(v));
  const s = p.toString();
  return s ? '?' + s : '';
}

export class ApiError extends Error {
  status: number;
  constructor(message: string, status: number) {
    super(message);
    this.status = status;
  }
}

/** Whether the daemon answered that what was asked for does not exist. */
export function isNotFound(e: unknown): boolean {
  return e instanceof ApiError && e.status === 404;
}

async function request(method: string, path: string, body?: unknown): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(API_BASE + path, {
      method,
      cache: 'no-store',
      headers: body === undefined ? authHeaders() : { ...authHeaders(), 'Content-Type': 'application/json' },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
  } catch {
    throw new ApiError(requestErrorText(method, path, 0, ''), 0);
  }
  if (!res.ok) {
    let text = '';
    try {
      text = (await res.text()).trim();
    } catch {
      /* ignore */
    }
    throw new ApiError(requestErrorText(method, path, res.status, text), res.status);
  }
  return res;
}

function decoded(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** What a request was for, in the reader's words, with its keys as they are written. */
export function requestAction(method: string, path: string): string {
  const a = texts.request.actions;
  const [route] = path.split('?');
  const segs = route.split('/').filter(Boolean).map(decoded);
  const [kind, key, sub] = segs;
  if (method === 'POST') {
    if (kind === 'tasks' && key && sub === 'stop') return a.stopTask(key);
    if (kind === 'tasks' && key && sub === 'restart') return a.restartTask(key);
    if (kind === 'tasks' && key && sub === 'reload') return a.reloadTask(key);
    if (kind === 'workspaces' && key) return a.refreshWorkspace(key);
    if (kind === 'repos' && key) return a.refreshRepo(key);
    if (kind === 'bulk') return a.bulk;
    if (kind === 'reload') return a.reload;
  }
  if (kind === 'tasks' && key) return a.readTask(key);
  if (kind === 'workspaces' && key) return a.readWorkspace(key);
  return a.other(method, '/' + segs.join('/'));
}

/** A reason the daemon gives, in Chinese where it is one of its short English ones. */
export function reasonText(reason: string): string {
  const r = reason.trim();
  const known = texts.request.knownReasons[r];
  return known === undefined || known === '' ? r : known;
}

/** Why a request failed, for people: the daemon's own reason after the kind of failure. */
export function requestErrorText(method: string, path: string, status: number, body: string): string {
  const r = texts.request;
  const kind = status === 0 ? r.unreachable : (r.statuses[status] ?? (status >= 500 ? r.serverError : r.httpStatus(status)));
  let reason = body;
  try {
    const j = JSON.parse(body) as { error?: unknown };
    if (typeof j?.error === 'string') reason = j.error;
  } catch {
    /* a plain text */
  }
  reason = reason.trim();
  // The daemon's short English reasons that only repeat the status are left out or said in Chinese.
  if (r.knownReasons[reason] !== undefined) reason = r.knownReasons[reason];
  return r.failed(requestAction(method, path), kind, reason);
}

async function getJSON<T>(path: string): Promise<T> {
  return (await request('GET', path)).json() as Promise<T>;
}

async function getText(path: string): Promise<string> {
  return (await request('GET', path)).text();
}

async function postJSON<T>(path: string, body?: unknown): Promise<T> {
  return (await request('POST', path, body)).json() as Promise<T>;
}

const task = (key: string) => `/tasks/${enc(key)}`;

export const api = {
  runner: () => getJSON<RunnerInfo>('/runner'),
  repos: () => getJSON<RepoSummary[]>('/repos'),
  refreshRepo: (key: string) => postJSON<{ ok: boolean }>(`/repos/${enc(key)}/refresh`),
  repoWorkspaces: (key: string) => getJSON<WorkspaceSummary[]>(`/repos/${enc(key)}/workspaces`),
  workspaces: () => getJSON<WorkspaceSummary[]>('/workspaces'),
  workspace: (key: string) => getJSON<WorkspaceSummary>(`/workspaces/${enc(key)}`),
  refreshWorkspace: (key: string) => postJSON<{ ok: boolean }>(`/workspaces/${enc(key)}/refresh`),
  workspaceProjects: (key: string) => getJSON<ProjectSummary[]>(`/workspaces/${enc(key)}/projects`),
  projectTasks: (ws: string, project: string) =>
    getJSON<TaskState[]>(`/workspaces/${enc(ws)}/projects/${enc(project)}/tasks`),
  tasks: (workspaceKey?: string, projectKey?: string) =>
    getJSON<TaskState[]>('/tasks' + qs({ workspaceKey, projectKey })),
  tasksReadiness: (workspaceKey?: string, projectKey?: string) =>
    getJSON<Record<string, ReadinessReport>>('/tasks-readiness' + qs({ workspaceKey, projectKey })),
  task: (key: string) => getJSON<TaskState>(task(key)),
  taskLogs: (key: string) => getJSON<LogFile[]>(task(key) + '/logs'),
  logTail: (key: string, file: string, offset: number) =>
    getJSON<LogTail>(task(key) + '/log-tail' + qs({ file, offset: String(offset) })),
  taskSource: (key: string) => getText(task(key) + '/source'),
  taskEnvs: (key: string) => getJSON<InjectedEnvs>(task(key) + '/envs'),
  taskEnvsNext: (key: string) => getJSON<InjectedEnvs>(task(key) + '/envs-next'),
  taskReadiness: (key: string) => getJSON<ReadinessReport>(task(key) + '/readiness'),
  taskExplain: (key: string) => getJSON<ExplainReport>(task(key) + '/explain'),
  stopTask: (key: string) => postJSON<TaskState>(task(key) + '/stop'),
  /** `force`: the reader confirmed a start although required env values are missing. */
  restartTask: (key: string, force = false) => postJSON<TaskState>(task(key) + '/restart' + (force ? '?force=true' : '')),
  reloadTask: (key: string) => postJSON<TaskState>(task(key) + '/reload'),
  streamURL: (key: string, file: string) => API_BASE + task(key) + '/stream' + qs({ file }),
  reload: () => postJSON<{ ok: boolean; problems?: Problem[] }>('/reload'),
  bulk: (req: { action: 'start' | 'stop'; workspace?: string; project?: string; keys?: string[] }, force = false) =>
    postJSON<{ results: BulkResult[] }>('/bulk' + (force ? '?force=true' : ''), req),
  taskRuns: (key: string) => getJSON<TaskRun[]>(task(key) + '/runs'),
  runLogs: (key: string, run?: string) => getJSON<LogFile[]>(task(key) + '/logs' + qs({ run })),
  /** The chunk of at most `bytes` ending at `before` (or the end), starting at a line start. */
  logBefore: (key: string, file: string, before: number | undefined, bytes: number, run?: string) =>
    getJSON<LogTail>(task(key) + '/log-tail' + qs({ file, before, bytes, run })),
  logRange: (key: string, file: string, offset: number, run?: string) =>
    getJSON<LogTail>(task(key) + '/log-tail' + qs({ file, offset: String(offset), run })),
  logSearch: (key: string, file: string, q: string, run?: string, from?: number) =>
    getJSON<LogSearch>(task(key) + '/log-search' + qs({ file, q, run, from, limit: 200 })),
  /** The raw file; with download the browser saves it whole instead of showing it. */
  rawLogURL: (key: string, file: string, run?: string, download = false) =>
    '/vantor/logs/' + key + '/' + enc(file) + qs({ run, download: download ? '1' : undefined }),
  resources: (workspaceKey?: string, projectKey?: string, q?: string) =>
    getJSON<ResolvedResource[]>('/resources' + qs({ workspaceKey, projectKey, q })),
  velmoraScope: (projectId: string, taskId?: string) =>
    getJSON<VelmoraScope>('/velmora/scope' + qs({ projectId, taskId })),
};

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
