import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useSearchParams } from 'react-router';
import { isNotFound } from './api';

/** Page state kept in the address's query; changes replace the entry. A null value removes the key. */
export function useQueryState(): [URLSearchParams, (patch: Record<string, string | null>) => void] {
  const [params, setParams] = useSearchParams();
  const update = useCallback(
    (patch: Record<string, string | null>) => {
      // The address itself is the base, not the params of the last render: two changes made
      // before the page renders again (a filter, then a search) must both stay.
      const next = new URLSearchParams(window.location.search);
      for (const [k, v] of Object.entries(patch)) {
        if (v === null) next.delete(k);
        else next.set(k, v);
      }
      setParams(next, { replace: true });
    },
    [setParams],
  );
  return [params, update];
}

/**
 * Saves the window's scroll position in per-tab storage under
 * "vantor:scroll:" + path + query and restores it once after the first load.
 */
export function useScrollRestore(ready: boolean): void {
  const loc = useLocation();
  const key = 'vantor:scroll:' + loc.pathname + loc.search;
  const keyRef = useRef(key);
  keyRef.current = key;
  const restored = useRef(false);

  useEffect(() => {
    let t: number | undefined;
    const onScroll = () => {
      if (t !== undefined) return;
      t = window.setTimeout(() => {
        t = undefined;
        try {
          sessionStorage.setItem(keyRef.current, String(Math.round(window.scrollY)));
        } catch {
          /* storage unavailable */
        }
      }, 150);
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      window.removeEventListener('scroll', onScroll);
      if (t !== undefined) window.clearTimeout(t);
    };
  }, []);

  useEffect(() => {
    if (!ready || restored.current) return;
    restored.current = true;
    let y = 0;
    try {
      y = Number(sessionStorage.getItem(keyRef.current) ?? '0');
    } catch {
      /* storage unavailable */
    }
    if (y > 0) requestAnimationFrame(() => window.scrollTo(0, y));
  }, [ready]);
}

export interface Async<T> {
  data: T | undefined;
  error: string;
  /** The last load failed because the daemon does not know what was asked for. */
  notFound: boolean;
  loading: boolean;
  reload: () => void;
}

/** Runs a loader on mount and whenever deps change; reload() runs it again. */
export function useAsync<T>(fn: () => Promise<T>, deps: unknown[]): Async<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState('');
  const [notFound, setNotFound] = useState(false);
  const [loading, setLoading] = useState(true);
  const [tick, setTick] = useState(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    let alive = true;
    setLoading(true);
    fnRef
      .current()
      .then((d) => {
        if (!alive) return;
        setData(d);
        setError('');
        setNotFound(false);
      })
      .catch((e) => {
        if (!alive) return;
        setError(e instanceof Error ? e.message : String(e));
        setNotFound(isNotFound(e));
      })
      .finally(() => {
        if (alive) setLoading(false);
      });
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, tick]);
  const reload = useCallback(() => setTick((x) => x + 1), []);
  return { data, error, notFound, loading, reload };
}

/** Re-renders every `ms` so relative times stay fresh. */
export function useNow(ms = 30000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(id);
  }, [ms]);
  return now;
}

export function useMediaQuery(q: string): boolean {
  const [m, setM] = useState(() => window.matchMedia(q).matches);
  useEffect(() => {
    const mq = window.matchMedia(q);
    const on = () => setM(mq.matches);
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, [q]);
  return m;
}

/** Query value for a default-valued setting: empty text removes the key. */
export function orNull(v: string): string | null {
  return v === '' ? null : v;
}

/** The browser tab's title: the page's own name first, so tabs can be told apart. */
export function usePageTitle(title: string | undefined): void {
  useEffect(() => {
    if (!title) return;
    const before = document.title;
    document.title = `${title} · vantor`;
    return () => {
      document.title = before;
    };
  }, [title]);
}
