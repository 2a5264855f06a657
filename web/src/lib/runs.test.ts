import { describe, expect, it } from 'vitest';
import { runDurationText, stderrLogOf, tailLines } from './runs';
import { eventsURL, isNewDaemon } from './live';

describe('stderrLogOf', () => {
  const files = [
    { name: 'a.stderr.log', size: 0 },
    { name: 'b.stderr.log', size: 12 },
    { name: 'crash.stderr.log', size: 30 },
    { name: 'crash.stdout.log', size: 5 },
  ];
  it.each([
    ['the failing process named by the server', { failure: { message: 'x', process: 'crash' } }, 'crash.stderr.log'],
    ['its log file as the process record names it', { failure: { message: 'x', process: 'crash' }, processes: [{ name: 'crash', stderrLog: '/l/r1/crash.stderr.log', cmd: '', pid: 0, startedAt: '', stdoutLog: '' }] }, 'crash.stderr.log'],
    ['without a name: the first non-empty stderr log', {}, 'b.stderr.log'],
    ['a named process without a log: the first non-empty one', { failure: { message: 'x', process: 'gone' } }, 'b.stderr.log'],
  ])('%s', (_n, task, want) => {
    expect(stderrLogOf(task, files)).toBe(want);
  });
  it('none when every stderr log is empty', () => {
    expect(stderrLogOf({}, [{ name: 'a.stderr.log', size: 0 }])).toBe('');
  });
});

describe('tailLines', () => {
  it.each([
    ['whole file', 'one\ntwo\nthree\n', false, 2, ['two', 'three']],
    ['from the middle drops the half line', 'ne\ntwo\nthree\n', true, 5, ['two', 'three']],
    ['no trailing newline', 'one\ntwo', false, 5, ['one', 'two']],
    ['empty', '', false, 5, []],
  ])('%s', (_n, text, mid, n, want) => {
    expect(tailLines(text, mid, n)).toEqual(want);
  });
});

describe('runDurationText', () => {
  const now = Date.parse('2026-01-01T12:00:00Z');
  it('uses the server figure', () => {
    expect(runDurationText({ startedAt: '2026-01-01T11:00:00Z', durationMs: 2500, current: false }, now)).toBe('2s');
  });
  it('a current run without an end counts to now', () => {
    expect(runDurationText({ startedAt: '2026-01-01T11:55:00Z', current: true }, now)).toBe('5m');
  });
});

describe('change feed', () => {
  it('resumes after the last serial seen', () => {
    expect(eventsURL(null)).toBe('/vantor/api/events');
    expect(eventsURL(0)).toBe('/vantor/api/events?since=0');
    expect(eventsURL(42)).toBe('/vantor/api/events?since=42');
  });
  it.each([
    ['first hello', null, { serial: 5, pid: 1, startedAt: 't1' }, false],
    ['same daemon reconnecting', { serial: 5, pid: 1, startedAt: 't1' }, { serial: 9, pid: 1, startedAt: 't1' }, false],
    ['another pid', { serial: 5, pid: 1, startedAt: 't1' }, { serial: 1, pid: 2, startedAt: 't1' }, true],
    ['same pid, restarted later', { serial: 5, pid: 1, startedAt: 't1' }, { serial: 1, pid: 1, startedAt: 't2' }, true],
  ])('a new daemon: %s', (_n, prev, next, want) => {
    expect(isNewDaemon(prev, next)).toBe(want);
  });
});
