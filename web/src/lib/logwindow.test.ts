import { describe, expect, it } from 'vitest';
import { LOG_CHUNK_BYTES, LogWindow, type LogSource } from './logwindow';
import type { LogFile, LogTail, TaskState } from './types';

/**
 * Log files in memory, answered the way the daemon's log-tail does: `range` sends at most `max`
 * bytes from an offset, `before` a chunk that starts at a line start. With `held`, answers wait
 * until `release` so that a test can order them.
 */
class MemLogs implements LogSource {
  files = new Map<string, string>();
  calls: string[] = [];
  held = false;
  private pending: (() => void)[] = [];
  constructor(private max = 1 << 30) {}

  private answer(t: LogTail): Promise<LogTail> {
    if (!this.held) return Promise.resolve(t);
    return new Promise((r) => this.pending.push(() => r(t)));
  }
  release(i = 0): Promise<void> {
    this.pending.splice(i, 1)[0]?.();
    return flush();
  }
  range(file: string, offset: number, run?: string): Promise<LogTail> {
    this.calls.push(`range ${file} ${offset}${run ? ' ' + run : ''}`);
    const text = this.files.get(file) ?? '';
    const end = Math.min(text.length, offset + this.max);
    return this.answer({ file, offset, nextOffset: end, text: text.slice(offset, end), eof: end >= text.length });
  }
  before(file: string, before: number | undefined, bytes: number, run?: string): Promise<LogTail> {
    this.calls.push(`before ${file} ${before}${run ? ' ' + run : ''}`);
    const text = this.files.get(file) ?? '';
    const end = Math.min(before ?? text.length, text.length);
    let start = Math.max(0, end - bytes);
    if (start > 0 && text[start - 1] !== '\n') start = text.indexOf('\n', start) + 1;
    return this.answer({ file, offset: start, start, nextOffset: end, text: text.slice(start, end), eof: end >= text.length });
  }
  listing(): LogFile[] {
    return [...this.files].map(([name, t]) => ({ name, size: t.length, modTime: '' }));
  }
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));
const linesOf = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `line ${String(from + i).padStart(7, '0')}`).join('\n') + '\n';
const shown = (w: LogWindow) => w.lines.textFrom(0);

async function opened(files: Record<string, string>, max?: number): Promise<[LogWindow, MemLogs]> {
  const src = new MemLogs(max);
  for (const [k, v] of Object.entries(files)) src.files.set(k, v);
  const w = new LogWindow(src);
  w.setFiles(src.listing(), null);
  await w.loadEnd();
  return [w, src];
}

describe('LogWindow', () => {
  it('opens a small file whole and a big one at a line start within its last chunk', async () => {
    const [small] = await opened({ 'a.stdout.log': 'one\ntwo\n' });
    expect(shown(small)).toBe('one\ntwo');

    const big = linesOf(40000); // 13 bytes a line, about 2 chunks
    const [w] = await opened({ 'a.stdout.log': big });
    expect(w.lines.endOffset).toBe(big.length);
    expect(w.lines.startOffset).toBeGreaterThan(big.length - LOG_CHUNK_BYTES - 1);
    expect(big[w.lines.startOffset - 1]).toBe('\n');
    expect(w.lines.line(w.lines.length - 1)).toBe('line 0039999');
  });

  it.each([
    ['a piece that continues the window is appended', { offset: 4, nextOffset: 8, text: 'two\n' }, 'one\ntwo'],
    ['a stream that restarts lower resends held text, which is skipped', { offset: 0, nextOffset: 8, text: 'one\ntwo\n' }, 'one\ntwo'],
    ['a piece wholly held is ignored', { offset: 0, nextOffset: 4, text: 'one\n' }, 'one'],
    ['a truncated file replaces the text', { offset: 0, nextOffset: 4, text: 'new\n', truncated: true }, 'new'],
    ['a piece of another file is ignored', { file: 'b.log', offset: 4, nextOffset: 8, text: 'two\n' }, 'one'],
  ])('%s', (_name, piece, want) => {
    const w = new LogWindow(new MemLogs());
    w.choose('a.log');
    w.lines.replace('one\n');
    w.applyPiece({ file: 'a.log', ...piece });
    expect(shown(w)).toBe(want);
  });

  it('a piece after a gap fetches the missing text instead of leaving a hole', async () => {
    const [w, src] = await opened({ 'a.log': 'one\n' });
    src.files.set('a.log', 'one\ntwo\nthree\n');
    w.applyPiece({ file: 'a.log', offset: 8, nextOffset: 14, text: 'three\n' });
    await flush();
    expect(shown(w)).toBe('one\ntwo\nthree');
  });

  it('drops the answer to a read made before the file changed', async () => {
    const src = new MemLogs();
    src.files.set('a.log', 'from a\n').set('b.log', 'from b\n');
    const w = new LogWindow(src);
    w.choose('a.log');
    src.held = true;
    const first = w.loadEnd();
    w.choose('b.log');
    const second = w.loadEnd();
    await src.release(1); // b answers first
    await src.release(0); // then the late answer for a
    await Promise.all([first, second]);
    expect(shown(w)).toBe('from b');
  });

  it('a jump far back detaches from the stream until the reader has scrolled back to the end', async () => {
    const big = linesOf(400000); // 5.2 MB
    const [w, src] = await opened({ 'a.log': big }, LOG_CHUNK_BYTES);
    const off = 13 * 1000; // line 1000, far before the window
    const line = await w.jumpTo(off);
    expect(w.lines.line(line)).toBe('line 0001000');
    expect(w.detached).toBe(true);

    // The stream goes on at the end of the file; a detached window does not take it.
    const end = w.lines.endOffset;
    w.applyPiece({ file: 'a.log', offset: big.length, nextOffset: big.length + 5, text: 'late\n' });
    expect(w.lines.endOffset).toBe(end);

    // Scrolling down fetches what follows, until the end of the file is reached.
    for (let i = 0; i < 40 && w.detached; i++) await w.fetchTail();
    expect(w.detached).toBe(false);
    expect(w.lines.endOffset).toBe(big.length);
    expect(src.calls.filter((c) => c.startsWith('range')).length).toBeGreaterThan(1);
  });

  it('a jump close before the window fills in the text between, staying attached', async () => {
    const big = linesOf(40000);
    const [w] = await opened({ 'a.log': big });
    const start = w.lines.startOffset;
    const line = await w.jumpTo(13 * 100);
    expect(w.lines.line(line)).toBe('line 0000100');
    expect(w.lines.startOffset).toBeLessThan(start);
    expect(w.lines.endOffset).toBe(big.length);
    expect(w.detached).toBe(false);
  });

  it('older text goes in front until the file start', async () => {
    const big = linesOf(40000);
    const [w] = await opened({ 'a.log': big });
    let n = 0;
    while (await w.loadOlder()) n++;
    expect(n).toBeGreaterThan(0);
    expect(shown(w)).toBe(big.slice(0, -1));
    expect(w.olderBusy).toBe(false);
  });

  it.each([
    ['a failed run with an empty stdout opens its stderr', { status: 'error' }, ['a.stdout.log:0', 'a.stderr.log:9'], '', 'a.stderr.log'],
    ['a failed run that printed to stdout keeps stdout', { status: 'error' }, ['a.stdout.log:3', 'a.stderr.log:9'], '', 'a.stdout.log'],
    ['the page takes stdout over vantor.log once it is listed', { status: 'running' }, ['vantor.log:5', 'a.stdout.log:1'], 'vantor.log', 'a.stdout.log'],
  ])('file choice: %s', (_name, task, list, before, want) => {
    const w = new LogWindow(new MemLogs());
    if (before) w.choose(before);
    const files = list.map((s) => ({ name: s.split(':')[0], size: Number(s.split(':')[1]), modTime: '' }));
    w.setFiles(files, { key: 'k', name: 'a', running: false, sourcePath: '', ...task } as TaskState);
    expect(w.file).toBe(want);
  });

  it('a file the reader picked stays while it is listed', async () => {
    const [w] = await opened({ 'a.stdout.log': 'x\n', 'vantor.log': 'v\n' });
    await w.chooseByUser('vantor.log');
    expect(w.setFiles([{ name: 'a.stdout.log', size: 2, modTime: '' }, { name: 'vantor.log', size: 4, modTime: '' }], null)).toBe(false);
    expect(w.file).toBe('vantor.log');
    expect(shown(w)).toBe('v');
  });

  it("an earlier run's reads name the run, and choosing it starts over", async () => {
    const [w, src] = await opened({ 'a.log': 'now\n' });
    expect(w.setRun('r1')).toBe(true);
    expect(w.file).toBe('');
    expect(shown(w)).toBe('');
    w.setFiles([{ name: 'a.log', size: 4, modTime: '' }], null);
    await w.loadEnd();
    expect(src.calls.at(-1)).toBe('range a.log 0 r1');
    expect(w.setRun('r1')).toBe(false);
  });
});
