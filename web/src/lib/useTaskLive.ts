import { useCallback, useEffect, useRef, useState } from 'react';
import { api, errorText, isNotFound } from './api';
import { accessToken, withTicket } from './auth';
import { LogWindow, type LogSource } from './logwindow';
import { useConnection, useFeed } from './useLive';
import { TaskWaiters } from './taskwait';
import type { LogFile, ProcessUsage, TaskRun, TaskState, TaskUsage } from './types';
import { emptyUsageHistory, nextUsageHistory, processUsageDue } from './usage';

export type Live = 'connecting' | 'sse' | 'polling';
export { LOG_CHUNK_BYTES } from './logwindow';

const logSource = (taskKey: string): LogSource => ({
  before: (file, before, bytes, run) => api.logBefore(taskKey, file, before, bytes, run),
  range: (file, offset, run) => api.logRange(taskKey, file, offset, run),
});

/**
 * The live data of one task page: the task record (from the page's change feed and the task's
 * own stream), its log files and a `LogWindow` of the chosen one. `setRun` picks an earlier
 * run's logs; those do not change, so they are not followed.
 */
export function useTaskLive(taskKey: string) {
  const [task, setTaskState] = useState<TaskState | null>(null);
  const [loadError, setLoadError] = useState('');
  const [missing, setMissing] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [runs, setRuns] = useState<TaskRun[]>([]);
  const [live, setLive] = useState<Live>('connecting');
  // Bumped when a new run's files replace the shown ones, so that the stream is opened again.
  const [runGen, setRunGen] = useState(0);
  const [usageHistory, setUsageHistory] = useState(emptyUsageHistory);
  const [procUsage, setProcUsage] = useState<ProcessUsage[]>([]);
  const [, setShown] = useState(0);
  // When the detail (which alone carries the per-process figures) was last asked for.
  const detailAskedAt = useRef(0);

  const winRef = useRef<LogWindow | null>(null);
  if (!winRef.current) winRef.current = new LogWindow(logSource(taskKey), () => setShown((v) => v + 1));
  const win = winRef.current;
  const taskRef = useRef<TaskState | null>(null);
  // Counts the records taken, so that an action's answer never replaces a newer record.
  const recordSeq = useRef(0);
  const waiters = useRef(new TaskWaiters()).current;
  const liveRef = useRef<Live>('connecting');
  liveRef.current = live;
  // While an action waits for its outcome the polling fallback keeps reading the task.
  const busyRef = useRef(false);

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
      recordSeq.current++;
      taskRef.current = t;
      setTaskState(t);
      // Another run's processes are other processes: the old figures go until the detail is read.
      if (prev && prev.runId !== t.runId) setProcUsage([]);
      noteUsage(t, t.usage);
      // A new run writes new files: the shown text restarts from offset 0 (and the stream is reopened).
      if (prev?.logDir && t.logDir && prev.logDir !== t.logDir && win.file && !win.run) {
        win.reset();
        setRunGen((g) => g + 1);
      }
      waiters.offer(t);
    },
    [noteUsage, win, waiters],
  );

  /** Reads the task detail, for the per-process figures, when it was not read for a while. */
  const refreshDetail = useCallback(() => {
    const now = Date.now();
    if (!processUsageDue(detailAskedAt.current, now)) return;
    detailAskedAt.current = now;
    api.task(taskKey).then(setTask, () => {});
  }, [taskKey, setTask]);

  const listFiles = useCallback(() => (win.run ? api.runLogs(taskKey, win.run) : api.taskLogs(taskKey)), [taskKey, win]);
  const applyFiles = useCallback((fl: LogFile[]) => win.setFiles(fl, taskRef.current), [win]);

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
      setMissing(false);
    } catch (e) {
      setLoadError(errorText(e));
      setMissing(isNotFound(e));
      return;
    }
    applyFiles(await files);
    await win.loadEnd();
    loadRuns();
    setLoaded(true);
  }, [taskKey, setTask, listFiles, applyFiles, win, loadRuns]);

  /** Reads the task and its log list again (after a gap in the feed). */
  const reloadState = useCallback(async () => {
    try {
      setTask(await api.task(taskKey));
    } catch {
      return;
    }
    try {
      if (applyFiles(await listFiles())) await win.loadEnd();
      else if (liveRef.current === 'polling') await win.fetchTail();
    } catch {
      /* keep the old list */
    }
  }, [taskKey, setTask, applyFiles, listFiles, win]);

  /**
   * Resolves with the first record (the current one included) for which `done` holds, as the
   * task's stream and the page's feed bring them; after `ms` without one, the record is read
   * once and the promise resolves with it.
   */
  const waitTask = useCallback(
    async (done: (t: TaskState) => boolean, ms = 20000): Promise<TaskState | null> => {
      busyRef.current = true;
      try {
        const t = await waiters.wait(done, taskRef.current, ms);
        if (t) return t;
        await reloadState();
        return taskRef.current;
      } finally {
        busyRef.current = false;
      }
    },
    [waiters, reloadState],
  );
  useEffect(() => () => waiters.cancelAll(), [waiters]);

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
    if (!loaded || live === 'polling' || win.run) return;
    if (typeof EventSource === 'undefined') {
      setLive('polling');
      return;
    }
    // offset lets a server that knows it start where the window ends instead of at 0.
    const url = api.streamURL(taskKey, win.file) + (win.file ? `&offset=${win.lines.endOffset}` : '');
    let closed = false;
    let current: EventSource | null = null;
    const on = (es: EventSource, name: string, fn: (data: unknown) => void) =>
      es.addEventListener(name, (e) => {
        try {
          fn(JSON.parse((e as MessageEvent).data));
        } catch {
          /* ignore a bad event */
        }
      });
    const listen = (es: EventSource) => {
      es.onopen = () => !closed && setLive('sse');
      on(es, 'task_state', (t) => setTask(t as TaskState));
      on(es, 'log_files', (fl) => applyFiles(fl as LogFile[]) && win.loadEnd());
      on(es, 'log_append', (p) => win.applyPiece(p as Parameters<LogWindow['applyPiece']>[0]));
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
  }, [loaded, live === 'polling', taskKey, win.file, runGen, win.run]); // eslint-disable-line react-hooks/exhaustive-deps

  // Polling fallback: every 500 ms while the task runs, starts or an action waits for it.
  useEffect(() => {
    if (!loaded || live !== 'polling' || win.run) return;
    let inflight = false;
    const id = window.setInterval(async () => {
      if (inflight) return;
      const t = taskRef.current;
      if (!(t?.running || t?.status === 'starting' || busyRef.current)) return;
      inflight = true;
      try {
        await win.fetchTail();
        setTask(await api.task(taskKey));
        if (applyFiles(await api.taskLogs(taskKey))) await win.loadEnd();
      } catch {
        /* try again next tick */
      } finally {
        inflight = false;
      }
    }, 500);
    return () => window.clearInterval(id);
  }, [loaded, live, win, win.run, taskKey, setTask, applyFiles]);

  /** Shows the logs of an earlier run ("" = the current one). */
  const setRun = async (id: string) => {
    if (!win.setRun(id)) return;
    const fl = await listFiles().catch(() => [] as LogFile[]);
    if (win.run !== id) return;
    applyFiles(fl);
    await win.loadEnd();
  };

  /**
   * Runs an action and takes the record it answers, unless the streams brought one while it was
   * under way: those are newer (a stop's "stopped" can come before the answer that says
   * "stopping"). `shape` turns the answer into the record to show.
   */
  const act = useCallback(
    async (action: () => Promise<TaskState>, shape: (t: TaskState) => TaskState = (t) => t) => {
      const before = recordSeq.current;
      const t = await action();
      if (recordSeq.current === before) setTask(shape({ ...(taskRef.current ?? t), ...t }));
      return t;
    },
    [setTask],
  );

  return {
    task,
    setTask,
    act,
    loadError,
    /** The daemon does not know the task (not a failure to reach it). */
    missing,
    loaded,
    win,
    runs,
    setRun,
    live,
    loadAll,
    reloadState,
    waitTask,
    usageHistory,
    procUsage,
    taskRef,
  };
}
