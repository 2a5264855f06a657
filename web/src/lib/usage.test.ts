import { describe, expect, it } from 'vitest';
import {
  emptyUsageHistory,
  nextUsageHistory,
  processUsageDue,
  sparkPath,
  USAGE_STEP_MS,
  USAGE_WINDOW_MS,
  type UsageHistory,
} from './usage';

const running = (runId = 'r1') => ({ running: true, runId });
const use = (cpuPercent: number, rssBytes = 1000) => ({ cpuPercent, rssBytes });

/** Feeds one sample every `every` ms from t=0 and answers the history after the last. */
function feed(n: number, every: number, runId = 'r1'): UsageHistory {
  let h = emptyUsageHistory;
  for (let i = 0; i < n; i++) h = nextUsageHistory(h, running(runId), use(i), i * every);
  return h;
}

describe('nextUsageHistory', () => {
  it('keeps at most one sample per step', () => {
    // The daemon's 0.8 s ticks over 10 s: one kept every 2.4 s (the first tick at or past 2 s).
    const h = feed(13, 800);
    expect(h.samples.map((s) => s.t)).toEqual([0, 2400, 4800, 7200, 9600]);
    expect(h.samples.map((s) => s.cpuPercent)).toEqual([0, 3, 6, 9, 12]);
  });

  it('answers the same object for a sample inside the step', () => {
    const h = nextUsageHistory(emptyUsageHistory, running(), use(5), 1000);
    expect(nextUsageHistory(h, running(), use(9), 1000 + USAGE_STEP_MS - 1)).toBe(h);
  });

  it('holds only the last five minutes, bounded in count', () => {
    const h = feed(1000, USAGE_STEP_MS);
    const last = 999 * USAGE_STEP_MS;
    expect(h.samples[0].t).toBeGreaterThanOrEqual(last - USAGE_WINDOW_MS);
    expect(h.samples[h.samples.length - 1].t).toBe(last);
    expect(h.samples.length).toBeLessThanOrEqual(USAGE_WINDOW_MS / USAGE_STEP_MS + 1);
    // A long pause drops everything older than the window at once.
    const later = nextUsageHistory(h, running(), use(1), last + USAGE_WINDOW_MS + 1);
    expect(later.samples.map((s) => s.cpuPercent)).toEqual([1]);
  });

  it.each([
    ['another run starts over', { running: true, runId: 'r2' }, use(7), ['r2', [7]]],
    ['another run without a sample yet is empty', { running: true, runId: 'r2' }, undefined, ['r2', []]],
    ['a stopped task has none', { running: false, runId: 'r1' }, use(7), ['', []]],
    ['the same run without a sample keeps its history', running(), undefined, ['r1', [0, 1]]],
  ] as const)('%s', (_n, task, usage, [runId, cpus]) => {
    const h = nextUsageHistory(feed(2, USAGE_STEP_MS), task, usage, 10 * USAGE_STEP_MS);
    expect(h.runId).toBe(runId);
    expect(h.samples.map((s) => s.cpuPercent)).toEqual(cpus);
  });

  it('a clock that went back does not keep samples from the future', () => {
    const h = nextUsageHistory(feed(3, USAGE_STEP_MS), running(), use(50), USAGE_STEP_MS / 2);
    expect(h.samples.map((s) => s.cpuPercent)).toEqual([0, 50]);
  });

  it('stays the same object while a stopped task gets records', () => {
    expect(nextUsageHistory(emptyUsageHistory, { running: false }, undefined, 5)).toBe(emptyUsageHistory);
  });
});

describe('sparkPath', () => {
  it.each([
    ['none draws nothing', [], 0, ''],
    ['one value is a flat line across', [5], 0, 'M0,0L100,0'],
    ['zeros lie on the bottom', [0, 0], 0, 'M0,20L100,20'],
    ['the highest value reaches the top', [0, 50, 100], 0, 'M0,20L50,10L100,0'],
    ['a floor keeps small values low', [0, 25], 100, 'M0,20L100,15'],
    ['x steps round to a tenth', [1, 1, 1, 1], 0, 'M0,0L33.3,0L66.7,0L100,0'],
    ['negative and broken values count as 0', [-5, Number.NaN, 10], 0, 'M0,20L50,20L100,0'],
  ])('%s', (_n, values, floor, want) => {
    expect(sparkPath(values, 100, 20, floor)).toBe(want);
  });
});

describe('processUsageDue', () => {
  it.each([
    ['never asked', 0, 100_000, true],
    ['asked 4.9 s ago', 10_000, 14_900, false],
    ['asked 5 s ago', 10_000, 15_000, true],
    ['a clock that went back', 10_000, 9_000, true],
  ])('%s', (_n, last, now, want) => {
    expect(processUsageDue(last, now)).toBe(want);
  });
});
