import { durationText } from './format';
import type { LogFile, TaskRun, TaskState } from './types';

/** Duration of a run: from the server's figure when it has one, else from its times. */
export function runDurationText(r: Pick<TaskRun, 'durationMs' | 'startedAt' | 'stoppedAt' | 'current'>, now: number): string {
  if (r.durationMs !== undefined && r.startedAt) {
    const start = Date.parse(r.startedAt);
    if (!Number.isNaN(start)) return durationText(r.startedAt, new Date(start + r.durationMs).toISOString(), false, now);
  }
  return durationText(r.startedAt, r.stoppedAt, r.current && !r.stoppedAt, now);
}

/**
 * The stderr log that tells why the task failed: the failing process's when the server names it,
 * else the first non-empty stderr log.
 */
export function stderrLogOf(task: Pick<TaskState, 'failure' | 'processes'>, files: Pick<LogFile, 'name' | 'size'>[]): string {
  const names = new Set(files.map((f) => f.name));
  const proc = task.failure?.process;
  if (proc) {
    const p = task.processes?.find((x) => x.name === proc);
    const base = p?.stderrLog ? p.stderrLog.slice(p.stderrLog.lastIndexOf('/') + 1) : `${proc}.stderr.log`;
    if (names.has(base)) return base;
  }
  const err = files.filter((f) => f.name.endsWith('.stderr.log') && f.size > 0).sort((a, b) => (a.name < b.name ? -1 : 1));
  return err[0]?.name ?? '';
}

/** The last n lines of text; a text read from the middle of a file drops its first, partial line. */
export function tailLines(text: string, fromMiddle: boolean, n: number): string[] {
  const lines = text.split('\n');
  if (fromMiddle) lines.shift();
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines.slice(-n);
}
