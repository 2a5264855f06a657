// Recent resource use of a running task: a short history for the sparklines of the task page.
import type { TaskState, TaskUsage } from './types';

/** How far back the history reaches. */
export const USAGE_WINDOW_MS = 5 * 60 * 1000;
/** Samples closer together than this are dropped; the daemon sends one about every 0.8 s. */
export const USAGE_STEP_MS = 2000;
const MAX_SAMPLES = Math.ceil(USAGE_WINDOW_MS / USAGE_STEP_MS) + 1;

export interface UsageSample {
  t: number;
  cpuPercent: number;
  rssBytes: number;
}

export interface UsageHistory {
  /** The run the samples belong to; another run starts a new history. */
  runId: string;
  samples: UsageSample[];
}

export const emptyUsageHistory: UsageHistory = { runId: '', samples: [] };

/**
 * The history after a task record (or a usage sample merged into one) arrived at `now`. A task
 * that no longer runs has none; the same object comes back when nothing changed, so that a state
 * holding it does not re-render.
 */
export function nextUsageHistory(h: UsageHistory, task: Pick<TaskState, 'running' | 'runId'>, usage: TaskUsage | undefined, now: number): UsageHistory {
  if (!task.running) return h.samples.length || h.runId ? emptyUsageHistory : h;
  const runId = task.runId ?? '';
  const base = runId === h.runId ? h.samples : [];
  if (!usage) return base === h.samples ? h : { runId, samples: [] };
  const last = base[base.length - 1];
  if (last && now - last.t < USAGE_STEP_MS && now >= last.t) return base === h.samples ? h : { runId, samples: base };
  const from = now - USAGE_WINDOW_MS;
  const kept = base.filter((s) => s.t >= from && s.t <= now);
  kept.push({ t: now, cpuPercent: usage.cpuPercent, rssBytes: usage.rssBytes });
  return { runId, samples: kept.length > MAX_SAMPLES ? kept.slice(kept.length - MAX_SAMPLES) : kept };
}

const r1 = (x: number) => Math.round(x * 10) / 10;

/**
 * The SVG path of a sparkline of `values` in a `width` × `height` box: evenly spaced from left
 * to right, 0 at the bottom and the larger of `floor` and the highest value at the top. One value
 * draws a flat line across; none draws nothing.
 */
export function sparkPath(values: number[], width: number, height: number, floor = 0): string {
  if (values.length === 0) return '';
  const top = Math.max(floor, ...values.map((v) => (Number.isFinite(v) ? v : 0)));
  const y = (v: number) => (top > 0 ? r1(height - (Math.max(0, Number.isFinite(v) ? v : 0) / top) * height) : height);
  if (values.length === 1) return `M0,${y(values[0])}L${width},${y(values[0])}`;
  const dx = width / (values.length - 1);
  return values.map((v, i) => `${i ? 'L' : 'M'}${r1(i * dx)},${y(v)}`).join('');
}

/** Whether the per-process figures are due for a refetch, given when they were last asked for. */
export function processUsageDue(lastAskedAt: number, now: number, everyMs = 5000): boolean {
  return now - lastAskedAt >= everyMs || now < lastAskedAt;
}
