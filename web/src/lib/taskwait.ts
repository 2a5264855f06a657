import type { TaskState } from './types';

interface Waiter {
  done: (t: TaskState) => boolean;
  resolve: (t: TaskState | null) => void;
  timer: ReturnType<typeof setTimeout>;
}

/**
 * Promises on the records of one task: an action (stop, restart) waits for the record that ends
 * it as the page's streams bring records in, instead of asking the daemon again and again.
 */
export class TaskWaiters {
  private waiters_ = new Set<Waiter>();

  /**
   * Resolves with the first record offered (or `current`) for which `done` holds, or with null
   * after `ms`.
   */
  wait(done: (t: TaskState) => boolean, current: TaskState | null, ms: number): Promise<TaskState | null> {
    if (current && done(current)) return Promise.resolve(current);
    return new Promise((resolve) => {
      const w: Waiter = {
        done,
        resolve,
        timer: setTimeout(() => {
          this.waiters_.delete(w);
          resolve(null);
        }, ms),
      };
      this.waiters_.add(w);
    });
  }

  /** A new record of the task: every waiter it ends is resolved with it. */
  offer(t: TaskState): void {
    for (const w of [...this.waiters_]) {
      if (!w.done(t)) continue;
      clearTimeout(w.timer);
      this.waiters_.delete(w);
      w.resolve(t);
    }
  }

  /** The page goes: pending waits end with null. */
  cancelAll(): void {
    for (const w of this.waiters_) {
      clearTimeout(w.timer);
      w.resolve(null);
    }
    this.waiters_.clear();
  }

  get size(): number {
    return this.waiters_.size;
  }
}

const settling = (s: string | undefined) => s === 'starting' || s === 'stopping';

/** A stop is over once the task no longer runs (or it failed meanwhile). */
export function stopSettled(t: TaskState): boolean {
  return !t.running || t.status === 'error';
}

/**
 * A restart is over once the new run is past starting (running, done or failed) or the start
 * failed. `oldRun` is the run before the restart: a record of it still running is not the outcome.
 */
export function restartSettled(oldRun: string | undefined) {
  return (t: TaskState): boolean => {
    if (t.status === 'error') return true;
    if (settling(t.status)) return false;
    return (t.runId ?? '') !== (oldRun ?? '') || !t.running;
  };
}
