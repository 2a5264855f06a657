import { describe, expect, it } from 'vitest';
import { envRows, envViewMap, hasRedacted, hasRevealable, isSensitiveKey, maskValue, rowsJSON, shownValue } from './env';

describe('masking', () => {
  it('sensitive suffixes, any case', () => {
    expect(isSensitiveKey('API_TOKEN')).toBe(true);
    expect(isSensitiveKey('api_token')).toBe(true);
    expect(isSensitiveKey('DB_Password')).toBe(true);
    expect(isSensitiveKey('APP_SECRET')).toBe(true);
    expect(isSensitiveKey('SECRET_KEY')).toBe(false);
    expect(isSensitiveKey('TOKEN')).toBe(false);
  });
  it('short and long values', () => {
    expect(maskValue('abc')).toBe('****');
    expect(maskValue('abcd')).toBe('****');
    expect(maskValue('abcde')).toBe('ab****de');
    expect(maskValue('')).toBe('****');
    expect(shownValue('X_TOKEN', 'abc', false)).toBe('****');
    expect(shownValue('X_TOKEN', 'abc', true)).toBe('abc');
    expect(shownValue('PLAIN', 'abc', false)).toBe('abc');
  });
});

describe('rows', () => {
  const snap = {
    runId: 'r',
    updatedAt: '',
    base: { B: '2', A: '1', GH_TOKEN: 'ghp_12345678' },
    processes: [{ name: 'web', env: { A: '1', PORT: '3000' } }],
  };
  it('sorts by key and masks', () => {
    expect(envRows(envViewMap(snap, 'base'), '', false)).toEqual([
      { key: 'A', value: '1' },
      { key: 'B', value: '2' },
      { key: 'GH_TOKEN', value: 'gh****78' },
    ]);
  });
  it('searches key and value', () => {
    expect(envRows(envViewMap(snap, 'web'), '3000', false)).toEqual([{ key: 'PORT', value: '3000' }]);
    expect(envRows(envViewMap(snap, 'base'), 'gh_', false).map((r) => r.key)).toEqual(['GH_TOKEN']);
    expect(envViewMap(snap, 'nope')).toEqual({});
  });
  it('copies the shown rows as JSON', () => {
    expect(rowsJSON([{ key: 'A', value: '1' }])).toBe('{\n  "A": "1"\n}');
  });
});

describe('values the server withheld', () => {
  it('are shown as sent, never masked again', () => {
    expect(shownValue('DB_PASSWORD', '<redacted>', false)).toBe('<redacted>');
    expect(shownValue('DB_PASSWORD', '<redacted>', true)).toBe('<redacted>');
  });
  it.each([
    ['only withheld sensitive values: nothing to reveal', { DB_PASSWORD: '<redacted>', A: '1' }, false, true],
    ['a sensitive value in clear: the switch matters', { API_TOKEN: 'abcdefghij', SECRET_X: '<redacted>' }, true, true],
    ['no sensitive keys at all', { A: '1' }, false, false],
  ])('%s', (_n, map, revealable, redacted) => {
    expect(hasRevealable(map)).toBe(revealable);
    expect(hasRedacted(map)).toBe(redacted);
  });
});
