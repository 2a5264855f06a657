import { describe, expect, it } from 'vitest';
import { durationText, relativeTime, sizeText } from './format';

const now = Date.parse('2024-03-09T15:00:00Z');
const ago = (ms: number) => new Date(now - ms).toISOString();

describe('relativeTime', () => {
  it.each([
    [0, '刚刚'],
    [59_000, '刚刚'],
    [60_000, '1分钟前'],
    [59 * 60_000, '59分钟前'],
    [60 * 60_000, '1小时前'],
    [23 * 3600_000 + 59 * 60_000, '23小时前'],
    [24 * 3600_000, '1天前'],
    [10 * 24 * 3600_000, '10天前'],
  ])('%d ms ago -> %s', (ms, want) => {
    expect(relativeTime(ago(ms), now)).toBe(want);
  });
  it('absent or zero time', () => {
    expect(relativeTime(undefined, now)).toBe('-');
    expect(relativeTime('0001-01-01T00:00:00Z', now)).toBe('-');
  });
  it('future times read as just now', () => {
    expect(relativeTime(new Date(now + 5000).toISOString(), now)).toBe('刚刚');
  });
});

describe('durationText', () => {
  it('hours and minutes', () => {
    expect(durationText(ago(125 * 60_000), ago(0), false, now)).toBe('2h 5m');
  });
  it('minutes alone under an hour', () => {
    expect(durationText(ago(5 * 60_000 + 30_000), ago(0), false, now)).toBe('5m');
  });
  it.each([
    ['a two-second run', 2_000, '2s'],
    ['nothing elapsed', 0, '0s'],
    ['just under a minute', 59_999, '59s'],
    ['a full minute', 60_000, '1m'],
  ])('seconds under a minute: %s', (_name, ms, want) => {
    expect(durationText(ago(ms), ago(0), false, now)).toBe(want);
  });
  it('to now while running', () => {
    expect(durationText(ago(61 * 60_000), ago(200 * 60_000), true, now)).toBe('1h 1m');
  });
  it('without a start', () => {
    expect(durationText(undefined, undefined, false, now)).toBe('-');
  });
  it('stop time of an earlier run counts to now', () => {
    expect(durationText(ago(3 * 60_000), ago(10 * 60_000), false, now)).toBe('3m');
  });
});

describe('sizeText', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
  ])('%d -> %s', (n, want) => {
    expect(sizeText(n)).toBe(want);
  });
});
