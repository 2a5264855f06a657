import { afterEach, describe, expect, it, vi } from 'vitest';
import { TaskWaiters, restartSettled, stopSettled } from './taskwait';
import type { TaskState } from './types';

const rec = (o: Partial<TaskState>): TaskState => ({ key: 'k', name: 'k', sourcePath: '', running: false, ...o }) as TaskState;

describe('TaskWaiters', () => {
  afterEach(() => vi.useRealTimers());

  it('resolves with the first record that ends the wait, and only once', async () => {
    const w = new TaskWaiters();
    const p = w.wait(stopSettled, rec({ running: true, status: 'running' }), 5000);
    w.offer(rec({ running: true, status: 'stopping' }));
    expect(w.size).toBe(1);
    const last = rec({ running: false, status: 'stopped' });
    w.offer(last);
    w.offer(rec({ running: true, status: 'running' }));
    await expect(p).resolves.toBe(last);
    expect(w.size).toBe(0);
  });

  it('a record that already ends it answers at once', async () => {
    const cur = rec({ status: 'stopped' });
    await expect(new TaskWaiters().wait(stopSettled, cur, 5000)).resolves.toBe(cur);
  });

  it('gives up with null after its time, and when the page goes', async () => {
    vi.useFakeTimers();
    const w = new TaskWaiters();
    const timed = w.wait(stopSettled, rec({ running: true }), 1000);
    vi.advanceTimersByTime(1000);
    await expect(timed).resolves.toBeNull();
    const cancelled = w.wait(stopSettled, rec({ running: true }), 1000);
    w.cancelAll();
    await expect(cancelled).resolves.toBeNull();
    expect(w.size).toBe(0);
  });
});

describe('restartSettled', () => {
  const done = restartSettled('r1');
  it.each([
    ['marked starting', { status: 'starting', running: true, runId: 'r1' }, false],
    ['the old run ending', { status: 'stopping', running: true, runId: 'r1' }, false],
    ['the old run still running', { status: 'running', running: true, runId: 'r1' }, false],
    ['the new run running', { status: 'running', running: true, runId: 'r2' }, true],
    ['the new run done (a job)', { status: 'done', running: false, runId: 'r2' }, true],
    ['the start failed before a run was recorded', { status: 'error', running: false, runId: 'r1' }, true],
    ['stopped by someone meanwhile', { status: 'stopped', running: false, runId: 'r1' }, true],
  ])('%s: %s', (_name, o, want) => {
    expect(done(rec(o))).toBe(want);
  });
});
