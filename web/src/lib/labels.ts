import type { RepoSummary, WorkspaceSummary } from './types';
import { texts } from './texts';

export function lastPathSegment(p: string): string {
  const t = p.replace(/\/+$/, '');
  const i = t.lastIndexOf('/');
  return i >= 0 ? t.slice(i + 1) : t;
}

/** The project-root workspace: no velmoraTaskId and the repository's own root. */
export function isProjectRoot(ws: WorkspaceSummary, repo: RepoSummary | undefined): boolean {
  return !!repo && !ws.velmoraTaskId && ws.rootDir === repo.rootDir;
}

/** Label of a workspace row on the repositories page. */
export function workspaceLabel(ws: WorkspaceSummary, repo?: RepoSummary): string {
  if (isProjectRoot(ws, repo)) return texts.projectRoot;
  return ws.label || ws.velmoraTaskId || ws.branch || lastPathSegment(ws.rootDir) || 'unknown';
}

/** Label of a workspace in the task list's workspace filter. */
export function workspaceOptionLabel(ws: WorkspaceSummary): string {
  return ws.branch || lastPathSegment(ws.rootDir) || ws.key.slice(0, 8);
}

/** Title of the workspace page header. */
export function workspaceTitle(ws: WorkspaceSummary): string {
  return ws.branch || lastPathSegment(ws.rootDir) || ws.key;
}

function cmp(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Workspaces of one repository: the project-root one first, the rest by rootDir. */
export function orderRepoWorkspaces(list: WorkspaceSummary[], repo: RepoSummary): WorkspaceSummary[] {
  return [...list].sort((a, b) => {
    const ra = isProjectRoot(a, repo) ? 0 : 1;
    const rb = isProjectRoot(b, repo) ? 0 : 1;
    return ra - rb || cmp(a.rootDir, b.rootDir);
  });
}

export function groupWorkspaces(
  repos: RepoSummary[],
  workspaces: WorkspaceSummary[],
): Map<string, WorkspaceSummary[]> {
  const m = new Map<string, WorkspaceSummary[]>();
  for (const r of repos) m.set(r.key, []);
  for (const w of workspaces) {
    const l = m.get(w.repoKey);
    if (l) l.push(w);
  }
  for (const r of repos) m.set(r.key, orderRepoWorkspaces(m.get(r.key) ?? [], r));
  return m;
}

/** Bottom-bar label: the nav label without the words the bar drops, cut at its cut word. */
export function bottomBarLabel(label: string): string {
  let s = label;
  for (const w of texts.bottomBar.drop) s = s.replaceAll(w, '');
  const i = s.indexOf(texts.bottomBar.cutAt);
  if (i >= 0) s = s.slice(0, i);
  return s.trim();
}

/** Task title: project and name joined by ": ", or the name alone. */
export function taskTitle(t: { project?: string; name: string }): string {
  return t.project ? `${t.project}: ${t.name}` : t.name;
}

/** Tags shown in a cell: the first `max`, then "+" and the number of the rest. */
export function shownTags(tags: string[] | undefined, max: number): { shown: string[]; more: string } {
  const all = tags ?? [];
  return { shown: all.slice(0, max), more: all.length > max ? `+${all.length - max}` : '' };
}

/** The workspace key part of a task key (workspace:project:task). */
export function taskWorkspaceKey(taskKey: string): string {
  const parts = taskKey.split(':');
  return parts.length >= 3 ? parts[0] : '';
}

export function lastChars(s: string | undefined, n: number): string {
  if (!s) return '-';
  return s.length > n ? s.slice(-n) : s;
}

/** Sorted, comma-separated list for the query string; parsing drops blanks. */
export function joinList(items: Iterable<string>): string {
  return [...new Set(items)].filter((x) => x !== '').sort(cmp).join(',');
}

export function splitList(s: string | null): string[] {
  if (!s) return [];
  return s.split(',').filter((x) => x !== '');
}

/** A task matches the chosen tags when it has any of them. */
export function matchesTags(taskTags: string[] | undefined, chosen: string[]): boolean {
  if (chosen.length === 0) return true;
  const t = taskTags ?? [];
  return chosen.some((c) => t.includes(c));
}

export function versionTooltip(r: Partial<Record<string, unknown>> | null): string {
  const v = (k: string) => {
    const x = r?.[k];
    return x === undefined || x === null || x === '' || x === 0 ? '-' : String(x);
  };
  return [
    'version: ' + v('version'),
    'base: ' + v('baseVersion'),
    'commit: ' + v('commit'),
    'built: ' + v('buildTime'),
    'variant: ' + v('variant'),
    'pid: ' + v('pid'),
    'hostname: ' + v('hostname'),
  ].join('\n');
}
