// One change feed per page: a single EventSource on the daemon's event stream feeds every list
// and the task page, and tells the shell whether the daemon can be reached at all.
import { API_BASE } from './api';
import { accessToken, authHeaders, withTicket } from './auth';
import type { Problem, TaskState, TaskUsage } from './types';

export type Connection = 'connecting' | 'up' | 'down';

export interface FeedListener {
  task?: (t: TaskState) => void;
  removed?: (key: string) => void;
  catalog?: (problems: Problem[]) => void;
  usage?: (u: Record<string, TaskUsage>) => void;
  /** Everything may have changed (a daemon restart, a gap in the feed, a reconnect): refetch. */
  resync?: () => void;
}

interface Hello {
  serial: number;
  pid?: number;
  startedAt?: string;
}

/** Whether a hello comes from another daemon process than the one seen before. */
export function isNewDaemon(prev: Hello | null, next: Hello): boolean {
  if (!prev) return false;
  return prev.pid !== next.pid || prev.startedAt !== next.startedAt;
}

/** The event stream's address, resuming after the last serial seen. */
export function eventsURL(serial: number | null): string {
  return API_BASE + '/events' + (serial !== null ? `?since=${serial}` : '');
}

const PROBE_TIMEOUT_MS = 1500;
const DOWN_PROBE_MS = 1000;
// Without an event stream on the server, lists fall back to refetching at this pace.
const FALLBACK_POLL_MS = 2000;

async function probe(): Promise<boolean> {
  try {
    const res = await fetch(API_BASE + '/runner', {
      cache: 'no-store',
      headers: authHeaders(),
      signal: AbortSignal.timeout(PROBE_TIMEOUT_MS),
    });
    return res.ok;
  } catch {
    return false;
  }
}

export class LiveFeed {
  private listeners = new Set<FeedListener>();
  private stateListeners = new Set<(c: Connection) => void>();
  private es: EventSource | null = null;
  private serial: number | null = null;
  private hello: Hello | null = null;
  private timer: number | undefined;
  private probing = false;
  private opening = false; // waiting for a ticket before the stream opens
  connection: Connection = 'connecting';
  /** The load problems of the last catalog event; null before the first. */
  problems: Problem[] | null = null;
  /** True when the server has no event stream and lists refetch on a timer instead. */
  fallback = false;

  subscribe(l: FeedListener): () => void {
    this.listeners.add(l);
    this.start();
    return () => this.listeners.delete(l);
  }

  onConnection(cb: (c: Connection) => void): () => void {
    this.stateListeners.add(cb);
    this.start();
    return () => this.stateListeners.delete(cb);
  }

  private emit<K extends keyof FeedListener>(k: K, ...args: Parameters<NonNullable<FeedListener[K]>>): void {
    for (const l of [...this.listeners]) {
      const f = l[k] as ((...a: unknown[]) => void) | undefined;
      if (f) f(...args);
    }
  }

  private setConnection(c: Connection): void {
    if (c === this.connection) return;
    const wasDown = this.connection === 'down';
    this.connection = c;
    for (const cb of [...this.stateListeners]) cb(c);
    if (c === 'up' && wasDown) this.emit('resync');
  }

  private start(): void {
    if (this.es || this.opening || this.timer !== undefined || typeof window === 'undefined') return;
    this.open();
  }

  private open(): void {
    if (typeof EventSource === 'undefined') {
      this.startFallback();
      return;
    }
    if (!accessToken()) {
      this.connect(eventsURL(this.serial));
      return;
    }
    this.opening = true;
    void withTicket(eventsURL(this.serial)).then((url) => {
      this.opening = false;
      this.connect(url);
    });
  }

  private connect(url: string): void {
    const es = new EventSource(url);
    this.es = es;
    const data = (e: Event) => JSON.parse((e as MessageEvent).data);
    const track = (e: Event) => {
      const id = Number((e as MessageEvent).lastEventId);
      if (Number.isFinite(id) && (e as MessageEvent).lastEventId !== '') this.serial = id;
    };
    const on = (name: string, fn: (e: Event) => void) =>
      es.addEventListener(name, (e) => {
        try {
          fn(e);
        } catch {
          /* a bad event is skipped; the next resync repairs the view */
        }
        track(e);
      });
    on('hello', (e) => {
      const h = data(e) as Hello;
      const restarted = isNewDaemon(this.hello, h);
      this.hello = h;
      this.setConnection('up');
      if (restarted) this.emit('resync');
    });
    on('task', (e) => this.emit('task', data(e) as TaskState));
    on('task_removed', (e) => this.emit('removed', (data(e) as { key: string }).key));
    on('catalog', (e) => {
      this.problems = ((data(e) as { problems?: Problem[] }).problems ?? []) as Problem[];
      this.emit('catalog', this.problems);
    });
    on('usage', (e) => this.emit('usage', data(e) as Record<string, TaskUsage>));
    on('reset', () => this.emit('resync'));
    es.onerror = () => this.onError(es);
  }

  private async onError(es: EventSource): Promise<void> {
    if (this.probing || es !== this.es) return;
    this.probing = true;
    const alive = await probe();
    this.probing = false;
    if (es !== this.es) return;
    if (alive && es.readyState === EventSource.CLOSED && accessToken()) {
      // The ticket of a stream that reconnects on its own lasts a minute: take a new one.
      es.close();
      this.es = null;
      this.timer = window.setTimeout(() => {
        this.timer = undefined;
        this.open();
      }, DOWN_PROBE_MS);
      return;
    }
    if (alive && es.readyState === EventSource.CLOSED) {
      // The daemon answers but not with a stream: an older server.
      es.close();
      this.es = null;
      this.startFallback();
      return;
    }
    if (alive) return; // a dropped connection the browser is already reopening
    es.close();
    this.es = null;
    this.setConnection('down');
    this.waitForDaemon();
  }

  /** Probes every second while the daemon is gone, then reopens the stream. */
  private waitForDaemon(): void {
    this.timer = window.setTimeout(async () => {
      this.timer = undefined;
      if (await probe()) {
        if (this.fallback) this.setConnection('up');
        else this.open();
        if (this.fallback) this.schedulePoll();
      } else {
        this.waitForDaemon();
      }
    }, DOWN_PROBE_MS);
  }

  private startFallback(): void {
    this.fallback = true;
    this.setConnection('up');
    this.schedulePoll();
  }

  private schedulePoll(): void {
    this.timer = window.setTimeout(async () => {
      this.timer = undefined;
      if (!(await probe())) {
        this.setConnection('down');
        this.waitForDaemon();
        return;
      }
      this.emit('resync');
      this.schedulePoll();
    }, FALLBACK_POLL_MS);
  }
}

let feed: LiveFeed | null = null;

/** The page's one feed, opened on first use. */
export function liveFeed(): LiveFeed {
  if (!feed) feed = new LiveFeed();
  return feed;
}
