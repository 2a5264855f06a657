import { useCallback, useEffect, useRef, useState } from 'react';
import { api, errorText } from './api';
import { accessToken, withTicket } from './auth';
import { LogLines, chooseLogFile, streamStep, type StreamPiece } from './logs';
import { stderrLogOf } from './runs';
import { useConnection, useFeed } from './useLive';
import type { LogFile, ProcessUsage, TaskRun, TaskState, TaskUsage } from './types';
import { emptyUsageHistory, nextUsageHistory, processUsageDue } from './usage';

export type Live = 'connecting' | 'sse' | 'polling';

/** How much of a log the page fetches at a time: the end first, older text on scroll-up. */
export const LOG_CHUNK_BYTES = 256 * 1024;
// A match this close before the window is reached by filling in; farther, the window moves.
const JUMP_FILL_BYTES = 2 * 1024 * 1024;

/**
 * The live data of one task page: the task record (from the page's change feed and the task's
 * own stream), its log files, and a window of the chosen log file that opens at the end, grows
 * at the end as the file grows and at the front as the reader scrolls up. `run` picks an earlier
 * run's logs; those do not change, so they are not followed.
 */
export function useTaskLive(taskKey: string) {
  const [task, setTaskState] = useState<TaskState | null>(null);
  const [loadError, setLoadError] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [files, setFiles] = useState<LogFile[]>([]);
  const [file, setFile] = useState('');
  const [run, setRunState] = useState('');
  const [runs, setRuns] = useState<TaskRun[]>([]);
  const [logVersion, setLogVersion] = useState(0);
  const [live, setLive] = useState<Live>('connecting');
  const [runGen, setRunGen] = useState(0);
  const [olderBusy, setOlderBusy] = useState(false);
  const [usageHistory, setUsageHistory] = useState(emptyUsageHistory);
  const [procUsage, setProcUsage] = useState<ProcessUsage[]>([]);
  // When the detail (which alone carries the per-process figures) was last asked for.
  const detailAskedAt = useRef(0);

  const linesRef = useRef(new LogLines());
  const fileRef = useRef('');
  const runRef = useRef('');
  // Whether the shown file was picked by the reader rather than by the page.
  const pickedRef = useRef(false);
  const taskRef = useRef<TaskState | null>(null);
  const filesRef = useRef<LogFile[]>([]);
  const liveRef = useRef<Live>('connecting');
  liveRef.current = live;
  // Bumped whenever the window is reset, so that answers to older requests are dropped.
  const windowGen = useRef(0);
  // The window was moved away from the end of the file (to a search match far back); the stream's
  // appends do not continue it, and newer text comes in as the reader scrolls down.
  const detachedRef = useRef(false);
  const tailBusy = useRef(false);
  const [detached, setDetached] = useState(false);
  const setDetachedBoth = (v: boolean) => {
    detachedRef.current = v;
    setDetached(v);
  };

  const bump = () => setLogVersion((v) => v + 1);

  const resetWindow = useCallback(() => {
    windowGen.current++;
    detachedRef.current = false;
    setDetached(false);
    linesRef.current.replace('');
    bump();
  }, []);

  const noteUsage = useCallback((t: TaskState, usage: TaskUsage | undefined) => {
    const now = Date.now();
    setUsageHistory((h) => nextUsageHistory(h, t, usage, now));
    if (!t.running) setProcUsage((p) => (p.length ? [] : p));
    else if (usage?.processes) {
      detailAskedAt.current = now;
      setProcUsage(usage.processes);
    }
  }, []);

  const setTask = useCallback(
    (t: TaskState) => {
      const prev = taskRef.current;
      const prevDir = prev?.logDir;
      taskRef.current = t;
      setTaskState(t);
      // Another run's processes are other processes: the old figures go until the detail is read.
      if (prev && prev.runId !== t.runId) setProcUsage([]);
      noteUsage(t, t.usage);
      // A new run writes new files: the shown text restarts from offset 0 (and the stream is reopened).
      if (prevDir && t.logDir && prevDir !== t.logDir && fileRef.current && !runRef.current) {
        resetWindow();
        setRunGen((g) => g + 1);
      }
    },
    [resetWindow, noteUsage],
  );

  /** Reads the task detail, for the per-process figures, when it was not read for a while. */
  const refreshDetail = useCallback(() => {
    const now = Date.now();
    if (!processUsageDue(detailAskedAt.current, now)) return;
    detailAskedAt.current = now;
    api.task(taskKey).then(setTask, () => {});
  }, [taskKey, setTask]);

  /** Loads the end of the chosen file into a fresh window. */
  const loadEnd = useCallback(async () => {
    const f = fileRef.current;
    if (!f) return;
    const gen = ++windowGen.current;
    const size = filesRef.current.find((x) => x.name === f)?.size ?? 0;
    const r = runRef.current || undefined;
    try {
      const t =
        size > LOG_CHUNK_BYTES
          ? await api.logBefore(taskKey, f, size, LOG_CHUNK_BYTES, r)
          : await api.logRange(taskKey, f, 0, r);
      if (gen !== windowGen.current || f !== fileRef.current) return;
      linesRef.current.replace(t.text, t.start ?? t.offset);
      setDetachedBoth(false);
      bump();
    } catch {
      /* a missing file is tried again later */
    }
  }, [taskKey]);

  /** Fetches what the file gained after the window's end. */
  const fetchTail = useCallback(async () => {
    const f = fileRef.current;
    if (!f || tailBusy.current) return;
    tailBusy.current = true;
    const gen = windowGen.current;
    try {
      const t = await api.logRange(taskKey, f, linesRef.current.endOffset, runRef.current || undefined);
      if (gen !== windowGen.current) return;
      applyPieceRef.current(t, true);
      if (t.eof && detachedRef.current) setDetachedBoth(false);
    } catch {
      /* a missing file is tried again later */
    } finally {
      tailBusy.current = false;
    }
  }, [taskKey]);

  /** Applies a piece of the chosen file from the stream or a tail fetch. */
  const applyPiece = useCallback(
    (t: StreamPiece, fetched = false) => {
      if (detachedRef.current && !fetched) return;
      const step = streamStep(fileRef.current, linesRef.current.endOffset, t);
      if (step.kind === 'ignore') return;
      if (step.kind === 'gap') {
        if (!fetched) fetchTail();
        return;
      }
      if (step.kind === 'replace') linesRef.current.replace(step.text, t.offset);
      else linesRef.current.append(step.text);
      bump();
    },
    [fetchTail],
  );
  const applyPieceRef = useRef(applyPiece);
  applyPieceRef.current = applyPiece;

  /** Puts up to one chunk of older text in front of the window; false when there is none. */
  const loadOlder = useCallback(
    async (bytes = LOG_CHUNK_BYTES): Promise<boolean> => {
      const l = linesRef.current;
      const f = fileRef.current;
      if (!f || l.startOffset <= 0) return false;
      const gen = windowGen.current;
      setOlderBusy(true);
      try {
        const t = await api.logBefore(taskKey, f, l.startOffset, bytes, runRef.current || undefined);
        if (gen !== windowGen.current || t.start === undefined || t.start >= l.startOffset) return false;
        l.prepend(t.text, t.start);
        bump();
        return true;
      } catch {
        return false;
      } finally {
        setOlderBusy(false);
      }
    },
    [taskKey],
  );

  /**
   * Brings file offset `off` into the window and answers its line (-1 when it could not): older
   * text is put in front when the offset is near, else the window moves to the offset.
   */
  const jumpTo = useCallback(
    async (off: number): Promise<number> => {
      const l = linesRef.current;
      const f = fileRef.current;
      if (!f) return -1;
      if (off >= l.startOffset && off < l.endOffset) return l.lineAt(off);
      if (off < l.startOffset && l.startOffset - off <= JUMP_FILL_BYTES) {
        for (let n = 0; n < 8 && l.startOffset > off; n++) if (!(await loadOlder(1024 * 1024))) break;
        return l.lineAt(off);
      }
      const gen = ++windowGen.current;
      try {
        const size = filesRef.current.find((x) => x.name === f)?.size ?? 0;
        const before = size > 0 ? Math.min(size, off + LOG_CHUNK_BYTES / 2) : off + LOG_CHUNK_BYTES / 2;
        const t = await api.logBefore(taskKey, f, before, LOG_CHUNK_BYTES, runRef.current || undefined);
        if (gen !== windowGen.current || t.start === undefined) return -1;
        l.replace(t.text, t.start);
        setDetachedBoth(!t.eof && t.nextOffset < size);
        bump();
        return l.lineAt(off);
      } catch {
        return -1;
      }
    },
    [taskKey, loadOlder],
  );

  /** Switches to another file; the window restarts at its end. */
  const choose = useCallback(
    (name: string): boolean => {
      if (name === fileRef.current) return false;
      fileRef.current = name;
      resetWindow();
      setFile(name);
      return true;
    },
    [resetWindow],
  );

  const applyFiles = useCallback(
    (fl: LogFile[]) => {
      filesRef.current = fl;
      setFiles(fl);
      let name = chooseLogFile(fl, fileRef.current, pickedRef.current);
      // A failed run with nothing on stdout opens where it said why.
      const t = taskRef.current;
      if (!pickedRef.current && !runRef.current && t?.status === 'error' && !fl.find((f) => f.name === name)?.size) {
        name = stderrLogOf(t, fl) || name;
      }
      return choose(name);
    },
    [choose],
  );

  const listFiles = useCallback(
    () => (runRef.current ? api.runLogs(taskKey, runRef.current) : api.taskLogs(taskKey)),
    [taskKey],
  );

  const loadRuns = useCallback(() => {
    api.taskRuns(taskKey).then(setRuns, () => setRuns([]));
  }, [taskKey]);

  /** Loads the task, the log list and the end of the chosen file. */
  const loadAll = useCallback(async () => {
    // The record and the log list are independent; asking for both at once saves a round trip.
    const files = listFiles().catch(() => [] as LogFile[]);
    try {
      setTask(await api.task(taskKey));
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
      return;
    }
    applyFiles(await files);
    await loadEnd();
    loadRuns();
    setLoaded(true);
  }, [taskKey, setTask, listFiles, applyFiles, loadEnd, loadRuns]);

  /** Reloads the task and its log list after an action. */
  const reloadState = useCallback(async () => {
    try {
      setTask(await api.task(taskKey));
    } catch {
      return;
    }
    try {
      const changed = applyFiles(await listFiles());
      if (changed) await loadEnd();
      else if (liveRef.current === 'polling') await fetchTail();
    } catch {
      /* keep the old list */
    }
  }, [taskKey, setTask, applyFiles, listFiles, loadEnd, fetchTail]);

  useEffect(() => {
    loadAll();
  }, [loadAll]);

  // The page's change feed: the header follows the task without a stream of its own, and a
  // daemon that comes back (or a gap in the feed) reloads everything.
  useFeed({
    task: (t) => {
      if (t.key !== taskKey) return;
      const prev = taskRef.current;
      setTask(t);
      // The feed carries list records; the detail adds why a run failed.
      if (t.status === 'error') api.task(taskKey).then(setTask, () => {});
      if (prev && prev.runId !== t.runId) loadRuns();
    },
    usage: (u) => {
      const t = taskRef.current;
      const usage = u[taskKey];
      if (!t || !usage) return;
      // The sample has no per-process figures; those shown stay until the detail brings new ones.
      const next = { ...t, usage };
      taskRef.current = next;
      setTaskState(next);
      noteUsage(next, usage);
      if (next.running) refreshDetail();
    },
    resync: () => {
      reloadState();
      loadRuns();
    },
  });

  // A stream lost while the daemon was gone is opened again once it is back.
  const connection = useConnection();
  const wasDown = useRef(false);
  useEffect(() => {
    if (connection === 'down') wasDown.current = true;
    else if (connection === 'up' && wasDown.current) {
      wasDown.current = false;
      if (liveRef.current === 'polling') setLive('connecting');
    }
  }, [connection]);

  // The current run's log through the task's stream; on error fall back to polling until the
  // daemon is seen to come back.
  useEffect(() => {
    if (!loaded || live === 'polling' || run) return;
    if (typeof EventSource === 'undefined') {
      setLive('polling');
      return;
    }
    // offset lets a server that knows it start where the window ends instead of at 0.
    const url = api.streamURL(taskKey, file) + (file ? `&offset=${linesRef.current.endOffset}` : '');
    let closed = false;
    let current: EventSource | null = null;
    const json = (e: Event) => JSON.parse((e as MessageEvent).data);
    const listen = (es: EventSource) => {
      es.onopen = () => !closed && setLive('sse');
      es.addEventListener('task_state', (e) => {
        try {
          setTask(json(e));
        } catch {
          /* ignore a bad event */
        }
      });
      es.addEventListener('log_files', (e) => {
        try {
          if (applyFiles(json(e))) loadEnd();
        } catch {
          /* ignore a bad event */
        }
      });
      es.addEventListener('log_append', (e) => {
        try {
          applyPiece(json(e));
        } catch {
          /* ignore a bad event */
        }
      });
      es.onerror = () => {
        closed = true;
        es.close();
        setLive('polling');
      };
    };
    if (!accessToken()) {
      current = new EventSource(url);
      listen(current);
    } else {
      // With a token the stream needs a ticket first (an EventSource sends no header).
      void withTicket(url).then((u) => {
        if (closed) return;
        current = new EventSource(u);
        listen(current);
      });
    }
    return () => {
      closed = true;
      current?.close();
    };
    // The stream is reopened when the chosen file changes.
  }, [loaded, live === 'polling', taskKey, file, runGen, run]); // eslint-disable-line react-hooks/exhaustive-deps

  // Polling fallback: every 500 ms while the task runs or a restart is in progress.
  const busyRef = useRef(false);
  useEffect(() => {
    if (!loaded || live !== 'polling' || run) return;
    let inflight = false;
    const id = window.setInterval(async () => {
      if (inflight) return;
      const t = taskRef.current;
      if (!(t?.running || t?.status === 'starting' || busyRef.current)) return;
      inflight = true;
      try {
        await fetchTail();
        setTask(await api.task(taskKey));
        if (applyFiles(await api.taskLogs(taskKey))) await loadEnd();
      } catch {
        /* try again next tick */
      } finally {
        inflight = false;
      }
    }, 500);
    return () => window.clearInterval(id);
  }, [loaded, live, run, taskKey, fetchTail, setTask, applyFiles, loadEnd]);

  const chooseByUser = (name: string) => {
    pickedRef.current = true;
    if (choose(name)) loadEnd();
  };

  /** Shows the logs of an earlier run ("" = the current one). */
  const setRun = async (id: string) => {
    if (id === runRef.current) return;
    runRef.current = id;
    setRunState(id);
    pickedRef.current = false;
    fileRef.current = '';
    resetWindow();
    const fl = await listFiles().catch(() => [] as LogFile[]);
    if (runRef.current !== id) return;
    applyFiles(fl);
    await loadEnd();
  };

  return {
    task,
    setTask,
    loadError,
    loaded,
    files,
    file,
    run,
    runs,
    setRun,
    loadRuns,
    lines: linesRef.current,
    logVersion,
    live,
    olderBusy,
    loadAll,
    reloadState,
    usageHistory,
    procUsage,
    fetchTail,
    loadOlder,
    jumpTo,
    detached,
    loadEnd,
    chooseByUser,
    taskRef,
    filesRef,
    busyRef,
  };
}
