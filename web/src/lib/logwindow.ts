import { LogLines, chooseLogFile, streamStep, type StreamPiece } from './logs';
import { stderrLogOf } from './runs';
import type { LogFile, LogTail, TaskState } from './types';

/** How much of a log the page fetches at a time: the end first, older text on scroll-up. */
export const LOG_CHUNK_BYTES = 256 * 1024;
// A match this close before the window is reached by filling in; farther, the window moves.
const JUMP_FILL_BYTES = 2 * 1024 * 1024;

/** The log reads a window needs; the page gives the API's, tests a file in memory. */
export interface LogSource {
  /** The chunk of at most `bytes` ending at `before` (or the end), starting at a line start. */
  before(file: string, before: number | undefined, bytes: number, run?: string): Promise<LogTail>;
  /** The file from `offset` on (as much as the server sends at once). */
  range(file: string, offset: number, run?: string): Promise<LogTail>;
}

/**
 * A window of one log file of a task: it opens at the end, grows at the end as the file grows
 * (stream pieces, or fetches that fill a gap) and at the front as the reader scrolls up, and can
 * move to a far offset (a search match), after which it is detached from the stream until the
 * reader has scrolled back to the end. Every read carries the window's generation, so the answer
 * to a request made before a reset (another file, another run, a new run's files) is dropped.
 *
 * `changed` is called after every change a view shows; `linesVersion` moves only when the lines do.
 */
export class LogWindow {
  readonly lines = new LogLines();
  file = '';
  /** An earlier run's ID, or "" for the current run. */
  run = '';
  files: LogFile[] = [];
  /** Whether the shown file was picked by the reader rather than by the page. */
  picked = false;
  /** The window was moved away from the end of the file; stream pieces do not continue it. */
  detached = false;
  olderBusy = false;
  linesVersion = 0;
  private gen_ = 0;
  private tail_busy_ = false;

  constructor(
    private readonly src_: LogSource,
    private readonly changed_: () => void = () => {},
  ) {}

  private linesChanged(): void {
    this.linesVersion++;
    this.changed_();
  }

  private runArg(): string | undefined {
    return this.run || undefined;
  }

  private sizeOf(name: string): number {
    return this.files.find((x) => x.name === name)?.size ?? 0;
  }

  /** Empties the window; answers to reads made before are dropped. */
  reset(): void {
    this.gen_++;
    this.detached = false;
    this.lines.replace('');
    this.linesChanged();
  }

  /** Shows another file (the window restarts empty); false when it is the shown one. */
  choose(name: string): boolean {
    if (name === this.file) return false;
    this.file = name;
    this.reset();
    return true;
  }

  /** The reader picks a file: it stays chosen while listed, and its end is loaded. */
  async chooseByUser(name: string): Promise<void> {
    this.picked = true;
    if (this.choose(name)) await this.loadEnd();
  }

  /**
   * Takes a new file list and chooses the file to show; true when the choice changed (the caller
   * then loads its end). A failed run with nothing on stdout opens where it said why.
   */
  setFiles(list: LogFile[], task: TaskState | null): boolean {
    this.files = list;
    let name = chooseLogFile(list, this.file, this.picked);
    if (!this.picked && !this.run && task?.status === 'error' && !list.find((f) => f.name === name)?.size) {
      name = stderrLogOf(task, list) || name;
    }
    const changed = this.choose(name);
    if (!changed) this.changed_();
    return changed;
  }

  /** Switches to an earlier run's files ("" = the current run's); the caller lists them. */
  setRun(id: string): boolean {
    if (id === this.run) return false;
    this.run = id;
    this.picked = false;
    this.file = '';
    this.files = [];
    this.reset();
    return true;
  }

  /** Loads the end of the chosen file into a fresh window. */
  async loadEnd(): Promise<void> {
    const f = this.file;
    if (!f) return;
    const gen = ++this.gen_;
    const size = this.sizeOf(f);
    try {
      const t = size > LOG_CHUNK_BYTES ? await this.src_.before(f, size, LOG_CHUNK_BYTES, this.runArg()) : await this.src_.range(f, 0, this.runArg());
      if (gen !== this.gen_ || f !== this.file) return;
      this.lines.replace(t.text, t.start ?? t.offset);
      this.detached = false;
      this.linesChanged();
    } catch {
      /* a missing file is tried again later */
    }
  }

  /** Fetches what the file gained after the window's end. */
  async fetchTail(): Promise<void> {
    const f = this.file;
    if (!f || this.tail_busy_) return;
    this.tail_busy_ = true;
    const gen = this.gen_;
    try {
      const t = await this.src_.range(f, this.lines.endOffset, this.runArg());
      if (gen !== this.gen_) return;
      this.applyPiece(t, true);
      if (t.eof && this.detached) {
        this.detached = false;
        this.changed_();
      }
    } catch {
      /* a missing file is tried again later */
    } finally {
      this.tail_busy_ = false;
    }
  }

  /** Applies a piece of the chosen file from the stream (or, `fetched`, from a tail fetch). */
  applyPiece(t: StreamPiece, fetched = false): void {
    if (this.detached && !fetched) return;
    const step = streamStep(this.file, this.lines.endOffset, t);
    if (step.kind === 'ignore') return;
    if (step.kind === 'gap') {
      if (!fetched) void this.fetchTail();
      return;
    }
    if (step.kind === 'replace') this.lines.replace(step.text, t.offset);
    else this.lines.append(step.text);
    this.linesChanged();
  }

  /** Puts up to one chunk of older text in front of the window; false when there is none. */
  async loadOlder(bytes = LOG_CHUNK_BYTES): Promise<boolean> {
    const l = this.lines;
    const f = this.file;
    if (!f || l.startOffset <= 0) return false;
    const gen = this.gen_;
    this.olderBusy = true;
    this.changed_();
    try {
      const t = await this.src_.before(f, l.startOffset, bytes, this.runArg());
      if (gen !== this.gen_ || t.start === undefined || t.start >= l.startOffset) return false;
      l.prepend(t.text, t.start);
      this.linesChanged();
      return true;
    } catch {
      return false;
    } finally {
      this.olderBusy = false;
      this.changed_();
    }
  }

  /**
   * Brings file offset `off` into the window and answers its line (-1 when it could not): older
   * text is put in front when the offset is near, else the window moves to the offset.
   */
  async jumpTo(off: number): Promise<number> {
    const l = this.lines;
    const f = this.file;
    if (!f) return -1;
    if (off >= l.startOffset && off < l.endOffset) return l.lineAt(off);
    if (off < l.startOffset && l.startOffset - off <= JUMP_FILL_BYTES) {
      for (let n = 0; n < 8 && l.startOffset > off; n++) if (!(await this.loadOlder(1024 * 1024))) break;
      return l.lineAt(off);
    }
    const gen = ++this.gen_;
    try {
      const size = this.sizeOf(f);
      const before = size > 0 ? Math.min(size, off + LOG_CHUNK_BYTES / 2) : off + LOG_CHUNK_BYTES / 2;
      const t = await this.src_.before(f, before, LOG_CHUNK_BYTES, this.runArg());
      if (gen !== this.gen_ || t.start === undefined) return -1;
      l.replace(t.text, t.start);
      this.detached = !t.eof && t.nextOffset < size;
      this.linesChanged();
      return l.lineAt(off);
    } catch {
      return -1;
    }
  }
}
