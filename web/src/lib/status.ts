import type { TaskState, ReadinessReport } from './types';
import { texts } from './texts';

export type DisplayStatus = 'error' | 'starting' | 'stopping' | 'running' | 'success' | 'stopped';

type StatusInput = Pick<TaskState, 'status' | 'lastError' | 'running'>;

/** Display status of a task; `simple` drops the starting and stopping rows. */
export function displayStatus(t: StatusInput, simple = false): DisplayStatus {
  if (t.status === 'error' || (t.lastError ?? '') !== '') return 'error';
  if (!simple && t.status === 'starting') return 'starting';
  if (!simple && t.status === 'stopping') return 'stopping';
  if (t.running) return 'running';
  if (t.status === 'done') return 'success';
  return 'stopped';
}

export const statusLabels: Record<DisplayStatus, string> = texts.status;

export type RunReadiness = 'ready' | 'waiting';

/**
 * Whether a running task's run has passed its ports, probes and run commands. A task reads
 * "running" within milliseconds of a restart, long before it serves anything, so the two must
 * look different. Other statuses say enough on their own (a run that ended well is ready too).
 */
export function runReadiness(t: StatusInput & Pick<TaskState, 'ready'>, simple = false): RunReadiness | undefined {
  if (displayStatus(t, simple) !== 'running') return undefined;
  return t.ready ? 'ready' : 'waiting';
}

export const runReadinessLabels: Record<RunReadiness, string> = texts.runReady;

export function runReadinessTooltip(r: RunReadiness, readyAtText: string): string {
  return r === 'ready' ? texts.runReadyTip.ready(readyAtText) : texts.runReadyTip.waiting;
}

export function statusSpins(s: DisplayStatus): boolean {
  return s === 'starting' || s === 'running' || s === 'stopping';
}

/**
 * Whether the task's run is still going: a failed task kept alive for a while still has a running
 * flag, but nothing of it is live any more.
 */
export function isLive(t: StatusInput): boolean {
  return t.running && displayStatus(t) !== 'error';
}

/** A running task without error offers stop; any other offers restart. */
export function canStop(t: StatusInput): boolean {
  return t.running && displayStatus(t) !== 'error';
}

export type TabKey = 'all' | 'running' | 'success' | 'stopped' | 'error';

const tabOrder: TabKey[] = ['all', 'running', 'success', 'stopped', 'error'];

export const tabs: { key: TabKey; label: string }[] = tabOrder.map((key) => ({ key, label: texts.tabs[key] }));

export function tabOf(s: DisplayStatus): Exclude<TabKey, 'all'> {
  if (s === 'starting' || s === 'running' || s === 'stopping') return 'running';
  return s;
}

export function inTab(s: DisplayStatus, tab: TabKey): boolean {
  return tab === 'all' || tabOf(s) === tab;
}

export function parseTab(v: string | null): TabKey {
  return tabs.some((t) => t.key === v) ? (v as TabKey) : 'all';
}

export function tabCounts(statuses: DisplayStatus[]): Record<TabKey, number> {
  const c: Record<TabKey, number> = { all: 0, running: 0, success: 0, stopped: 0, error: 0 };
  for (const s of statuses) {
    c.all++;
    c[tabOf(s)]++;
  }
  return c;
}

/** The host-mode task list shows only starting, running and stopping tasks. */
export function isActive(t: StatusInput): boolean {
  return tabOf(displayStatus(t)) === 'running';
}

export function matchesSearch(t: Pick<TaskState, 'name' | 'description'>, q: string): boolean {
  const needle = q.trim().toLowerCase();
  if (!needle) return true;
  return t.name.toLowerCase().includes(needle) || (t.description ?? '').toLowerCase().includes(needle);
}

// Readiness badge.

export type ReadinessKind = 'ready' | 'missing_secret' | 'missing_required' | 'warning' | 'checking';

export function readinessKind(r: ReadinessReport | null | undefined): ReadinessKind {
  if (!r) return 'checking';
  switch (r.status) {
    case 'ready':
    case 'missing_secret':
    case 'missing_required':
    case 'warning':
      return r.status;
    default:
      return 'warning';
  }
}

export const readinessLabels: Record<ReadinessKind, string> = texts.readiness;

export function readinessTooltip(r: ReadinessReport | null | undefined, loading: boolean): string {
  const tip = texts.readinessTip;
  if (loading || !r) return tip.checking;
  if (r.status === 'ready') return tip.ready;
  const parts: string[] = [];
  if (r.missingSecrets?.length) parts.push(tip.missingSecrets + r.missingSecrets.join(', '));
  if (r.missingRequired?.length) parts.push(tip.missingRequired + r.missingRequired.join(', '));
  if (r.warnings?.length) parts.push(tip.warnings + r.warnings.join(', '));
  return parts.length ? parts.join(tip.separator) : tip.problem;
}

/** The tasks a start-all would start (those not running) that miss required env values, by name. */
export function missingForStart(
  tasks: Pick<TaskState, 'key' | 'name' | 'running'>[],
  reports: Record<string, Pick<ReadinessReport, 'missingRequired'>>,
): { name: string; missing: string[] }[] {
  const out: { name: string; missing: string[] }[] = [];
  for (const t of tasks) {
    const missing = reports[t.key]?.missingRequired ?? [];
    if (!t.running && missing.length) out.push({ name: t.name, missing });
  }
  return out;
}
