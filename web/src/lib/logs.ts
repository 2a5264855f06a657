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

/** Bytes of `s` in UTF-8, without encoding it. */
export function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

/** The part of `text` after its first `bytes` UTF-8 bytes. */
export function skipBytes(text: string, bytes: number): string {
  if (bytes <= 0) return text;
  const enc = new TextEncoder().encode(text);
  return new TextDecoder().decode(enc.subarray(Math.min(bytes, enc.length)));
}

/**
 * A line store for big logs that holds a window of the file: appending splits only the new
 * text, older text can be put in front, and every line knows its byte offset in the file, so a
 * search match (an offset) maps to a line.
 */
export class LogLines {
  private done: string[] = [];
  private starts: number[] = [];
  private partial = '';
  private partialStart = 0;
  private chars = 0;
  /** File offset of the first held byte. */
  startOffset = 0;
  /** File offset after the last held byte. */
  endOffset = 0;
  /** Lines put in front so far; a view keeps its place by this much when it grows. */
  prepended = 0;

  replace(text: string, offset = 0): void {
    this.done = [];
    this.starts = [];
    this.partial = '';
    this.chars = 0;
    this.startOffset = offset;
    this.endOffset = offset;
    this.partialStart = offset;
    this.prepended = 0;
    this.append(text);
  }

  append(text: string): void {
    if (!text) return;
    this.chars += text.length;
    const parts = (this.partial + text).split('\n');
    this.partial = parts.pop() ?? '';
    let at = this.partialStart;
    for (const p of parts) {
      this.starts.push(at);
      at += utf8Length(p) + 1;
      this.done.push(p.endsWith('\r') ? p.slice(0, -1) : p);
    }
    this.partialStart = at;
    this.endOffset += utf8Length(text);
  }

  /** Puts text that ends where the held window starts in front of it. */
  prepend(text: string, offset: number): void {
    if (!text) return;
    const parts = text.split('\n');
    // The text ends at a line start, so its last piece is empty; one without is a half line.
    if (parts[parts.length - 1] === '') parts.pop();
    const starts: number[] = [];
    const lines: string[] = [];
    let at = offset;
    for (const p of parts) {
      starts.push(at);
      at += utf8Length(p) + 1;
      lines.push(p.endsWith('\r') ? p.slice(0, -1) : p);
    }
    this.done = lines.concat(this.done);
    this.starts = starts.concat(this.starts);
    this.chars += text.length;
    this.startOffset = offset;
    this.prepended += lines.length;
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

  /** Index of the held line that contains file offset `off`, or -1 outside the window. */
  lineAt(off: number): number {
    if (off < this.startOffset || off >= Math.max(this.endOffset, this.startOffset + 1)) return -1;
    if (this.partial !== '' && off >= this.partialStart) return this.done.length;
    let lo = 0;
    let hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= off) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** Text of the lines from `from` to the end. */
  textFrom(from: number): string {
    const out: string[] = [];
    for (let i = Math.max(0, from); i < this.length; i++) out.push(this.line(i));
    return out.join('\n');
  }
}

export interface StreamPiece {
  file: string;
  offset: number;
  nextOffset: number;
  text: string;
  truncated?: boolean;
}

/**
 * What a stream piece does to a window that ends at `end`: a stream that (re)starts lower in the
 * file resends what is already held, which is skipped; text past the end is appended; a piece
 * after a gap asks for the missing part to be fetched.
 */
export function streamStep(
  chosen: string,
  end: number,
  t: StreamPiece,
): { kind: 'replace'; text: string } | { kind: 'append'; text: string } | { kind: 'ignore' } | { kind: 'gap' } {
  if (t.file !== chosen) return { kind: 'ignore' };
  if (t.truncated) return { kind: 'replace', text: t.text };
  if (t.nextOffset <= end) return { kind: 'ignore' };
  if (t.offset === end) return { kind: 'append', text: t.text };
  if (t.offset < end) return { kind: 'append', text: skipBytes(t.text, end - t.offset) };
  return { kind: 'gap' };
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
