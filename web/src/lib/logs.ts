import type { LogFile, LogTail } from './types';

/**
 * The log file to show: the current choice while still listed, else the first
 * ".stdout.log" (by name), else the first ".stderr.log", else "vantor.log",
 * else "state.json", else the first listed, else none ("").
 *
 * A choice the page made by itself (picked false) is kept only when it is a
 * ".stdout.log": a run lists vantor.log a moment before its processes create
 * their logs, and the reader wants the process output once it is there.
 */
export function chooseLogFile(files: Pick<LogFile, 'name'>[], current: string, picked = true): string {
  const names = files.map((f) => f.name);
  if (current && names.includes(current) && (picked || current.endsWith('.stdout.log'))) return current;
  const sorted = [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const stdout = sorted.find((n) => n.endsWith('.stdout.log'));
  if (stdout) return stdout;
  const stderr = sorted.find((n) => n.endsWith('.stderr.log'));
  if (stderr) return stderr;
  if (names.includes('vantor.log')) return 'vantor.log';
  if (names.includes('state.json')) return 'state.json';
  return names[0] ?? '';
}

/** Whether a log piece replaces the shown text instead of being appended. */
export function tailReplaces(t: Pick<LogTail, 'offset' | 'truncated'>): boolean {
  return t.offset === 0 || t.truncated === true;
}

/**
 * What to do with a log piece for the chosen file at the current offset:
 * pieces of another file, or appends that do not continue at the offset, are ignored.
 */
export function pieceAction(
  chosen: string,
  offset: number,
  t: Pick<LogTail, 'file' | 'offset' | 'truncated'>,
): 'replace' | 'append' | 'ignore' {
  if (t.file !== chosen) return 'ignore';
  if (tailReplaces(t)) return 'replace';
  return t.offset === offset ? 'append' : 'ignore';
}

/** The shown text after applying a log piece. */
export function applyTail(text: string, t: Pick<LogTail, 'offset' | 'truncated' | 'text'>): string {
  return tailReplaces(t) ? t.text : text + t.text;
}

export type LineLevel = 'error' | 'warn' | '';

export function lineLevel(line: string): LineLevel {
  if (line.includes('[ERROR]') || line.includes('error')) return 'error';
  if (line.includes('[WARN]') || line.includes('warn')) return 'warn';
  return '';
}

/**
 * An append-only line store for big logs: appending splits only the new text,
 * so a stream of small pieces never re-splits the whole log.
 */
export class LogLines {
  private done: string[] = [];
  private partial = '';
  private chars = 0;

  replace(text: string): void {
    this.done = [];
    this.partial = '';
    this.chars = 0;
    this.append(text);
  }

  append(text: string): void {
    if (!text) return;
    this.chars += text.length;
    const parts = (this.partial + text).split('\n');
    this.partial = parts.pop() ?? '';
    for (const p of parts) this.done.push(p.endsWith('\r') ? p.slice(0, -1) : p);
  }

  /** Number of lines; a trailing newline does not open an empty line. */
  get length(): number {
    return this.done.length + (this.partial !== '' ? 1 : 0);
  }

  get size(): number {
    return this.chars;
  }

  line(i: number): string {
    return i < this.done.length ? this.done[i] : this.partial;
  }

  /** Text of the lines from `from` to the end. */
  textFrom(from: number): string {
    const out: string[] = [];
    for (let i = Math.max(0, from); i < this.length; i++) out.push(this.line(i));
    return out.join('\n');
  }
}

/** First shown line index with Tail on (last n lines) or off. */
export function tailStart(total: number, tail: boolean, n: number): number {
  return tail ? Math.max(0, total - n) : 0;
}

export const tailSizes = [200, 500, 1000, 2000];

function lastSegment(p: string): string {
  const t = p.replace(/\/+$/, '');
  const i = t.lastIndexOf('/');
  return i >= 0 ? t.slice(i + 1) : t;
}

/** The stable log directory through the task's `latest` link. */
export function latestLogDir(logDir: string): string {
  const t = logDir.replace(/\/+$/, '');
  if (!t) return '';
  if (lastSegment(t) === 'latest') return t;
  const i = t.lastIndexOf('/');
  return i >= 0 ? t.slice(0, i + 1) + 'latest' : 'latest';
}

export function latestLogFile(logDir: string, file: string): string {
  const d = latestLogDir(logDir);
  if (!d) return '';
  return d + '/' + file;
}

/** The run directory's own name, shown as the current directory. */
export function runDirName(logDir: string): string {
  return lastSegment(logDir);
}

export { lastSegment };
