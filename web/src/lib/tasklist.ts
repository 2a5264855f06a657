import { workspaceOptionLabel } from './labels';
import type { TaskState, WorkspaceSummary } from './types';

/**
 * The list with the changed task record in place, or null when the task is not listed.
 * The record of the event replaces the listed one whole: it is the same shape as a list entry.
 */
export function applyTaskEvent(list: TaskState[], t: TaskState): TaskState[] | null {
  const i = list.findIndex((x) => x.key === t.key);
  if (i < 0) return null;
  const next = list.slice();
  next[i] = t;
  return next;
}

export function removeTask(list: TaskState[], key: string): TaskState[] {
  return list.some((t) => t.key === key) ? list.filter((t) => t.key !== key) : list;
}

function cmp(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Tasks by name, then project, then the label of their workspace, then key: a stable order people can scan. */
export function sortTasks(list: TaskState[], wsLabel: (key: string) => string = () => ''): TaskState[] {
  return [...list].sort(
    (a, b) =>
      cmp(a.name.toLowerCase(), b.name.toLowerCase()) ||
      cmp(a.project ?? '', b.project ?? '') ||
      cmp(wsLabel(a.key), wsLabel(b.key)) ||
      cmp(a.key, b.key),
  );
}

/** Label of a task's workspace for the list's workspace column. */
export function workspaceLabelOf(workspaces: WorkspaceSummary[] | undefined, wsKey: string): string {
  const w = workspaces?.find((x) => x.key === wsKey);
  return w ? workspaceOptionLabel(w) : wsKey.slice(0, 8);
}
