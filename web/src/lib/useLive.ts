import { useEffect, useRef, useState } from 'react';
import { api } from './api';
import { liveFeed, type Connection, type FeedListener } from './live';
import { useAsync, type Async } from './hooks';
import { applyTaskEvent, removeTask } from './tasklist';
import type { Problem, TaskState, TaskUsage } from './types';

/** Whether the daemon can be reached, as the page's change feed sees it. */
export function useConnection(): Connection {
  const [c, setC] = useState<Connection>(() => liveFeed().connection);
  useEffect(() => {
    const f = liveFeed();
    setC(f.connection);
    return f.onConnection(setC);
  }, []);
  return c;
}

/**
 * The error of a page's last action, and whether actions wait for the daemon: while it cannot be
 * reached they are disabled, and the error (of a moment it was away, or stale) goes once it is back.
 */
export function useActionError(): [string, (e: string) => void, boolean] {
  const [error, setError] = useState('');
  const connection = useConnection();
  useEffect(() => {
    if (connection === 'up') setError('');
  }, [connection]);
  return [error, setError, connection === 'down'];
}

/** Subscribes to the page's feed for as long as the component lives; the handlers may change. */
export function useFeed(listener: FeedListener): void {
  const ref = useRef(listener);
  ref.current = listener;
  useEffect(
    () =>
      liveFeed().subscribe({
        task: (t) => ref.current.task?.(t),
        removed: (k) => ref.current.removed?.(k),
        catalog: (p) => ref.current.catalog?.(p),
        usage: (u) => ref.current.usage?.(u),
        resync: () => ref.current.resync?.(),
      }),
    [],
  );
}

/**
 * Load problems of task and env files: of one workspace, or of all. A stream opened afresh does
 * not repeat the catalog, so they are read from the workspaces first; the feed's catalog events
 * (which list every workspace's) keep them current after that.
 */
export function useProblems(workspaceKey?: string): Problem[] | null {
  const [p, setP] = useState<Problem[] | null>(() => liveFeed().problems);
  const [tick, setTick] = useState(0);
  // A catalog event newer than a read still under way wins over its answer.
  const fromFeed = useRef(false);
  useEffect(() => {
    let alive = true;
    fromFeed.current = false;
    const load = async () => {
      const keys = workspaceKey ? [workspaceKey] : (await api.workspaces()).map((w) => w.key);
      const details = await Promise.all(keys.map((k) => api.workspace(k).catch(() => null)));
      return details.flatMap((w) => w?.problems ?? []);
    };
    load().then(
      (list) => alive && !fromFeed.current && setP(list),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [workspaceKey, tick]);
  useFeed({
    catalog: (list) => {
      fromFeed.current = true;
      setP(list);
    },
    resync: () => setTick((t) => t + 1),
  });
  return p;
}

/**
 * A task list the feed keeps current: state changes of listed tasks are applied in place; a task
 * not yet listed (that `inScope` claims), a catalog change or a resync call `reload`. Events may
 * come faster than renders: each applies to the list the previous one left, not to the list of
 * the last render, or all but the last would be lost.
 */
export function usePatchedTasks(
  source: TaskState[] | undefined,
  reload: () => void,
  inScope: (key: string) => boolean = () => true,
): TaskState[] | undefined {
  const [patched, setPatched] = useState<TaskState[] | undefined>(source);
  const listRef = useRef<TaskState[] | undefined>(source);
  useEffect(() => {
    listRef.current = source;
    setPatched(source);
  }, [source]);
  const scopeRef = useRef(inScope);
  scopeRef.current = inScope;
  const patch = (next: TaskState[]) => {
    listRef.current = next;
    setPatched(next);
  };
  useFeed({
    task: (t) => {
      const list = listRef.current;
      if (!list) return;
      const next = applyTaskEvent(list, t);
      if (next) patch(next);
      else if (scopeRef.current(t.key)) reload();
    },
    removed: (k) => listRef.current && patch(removeTask(listRef.current, k)),
    catalog: () => reload(),
    resync: () => reload(),
  });
  return patched;
}

/** A task list kept current by the feed (`usePatchedTasks`), with the usage samples applied. */
export function useLiveTasks(
  fn: () => Promise<TaskState[]>,
  deps: unknown[],
  inScope: (key: string) => boolean = () => true,
): Async<TaskState[]> {
  const res = useAsync(fn, deps);
  const patched = usePatchedTasks(res.data, res.reload, inScope);
  const [usage, setUsage] = useState<Record<string, TaskUsage>>({});
  useFeed({ usage: (u) => setUsage(u) });
  const data = patched && Object.keys(usage).length ? patched.map((t) => (usage[t.key] && t.running ? { ...t, usage: usage[t.key] } : t)) : patched;
  return { ...res, data };
}

/**
 * Reloads a page's data when the feed reports a change (a burst of changes makes one reload);
 * `wants` picks the task changes that concern the page.
 */
export function useFeedReload(reload: () => void, wants: (t: TaskState) => boolean = () => true): void {
  const timer = useRef<number | undefined>(undefined);
  const wantsRef = useRef(wants);
  wantsRef.current = wants;
  const soon = () => {
    if (timer.current !== undefined) return;
    timer.current = window.setTimeout(() => {
      timer.current = undefined;
      reload();
    }, 250);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);
  useFeed({ task: (t) => wantsRef.current(t) && soon(), removed: soon, catalog: soon, resync: soon });
}
