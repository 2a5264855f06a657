import { describe, expect, it } from 'vitest';
import {
  LogLines,
  applyTail,
  pieceAction,
  chooseLogFile,
  latestLogDir,
  latestLogFile,
  lineLevel,
  runDirName,
  tailStart,
} from './logs';

const files = (...names: string[]) => names.map((name) => ({ name }));

describe('chooseLogFile', () => {
  it('keeps the current choice while listed', () => {
    expect(chooseLogFile(files('a.stdout.log', 'vantor.log'), 'vantor.log')).toBe('vantor.log');
  });
  it('prefers the first stdout log by name', () => {
    expect(chooseLogFile(files('web.stdout.log', 'api.stdout.log', 'api.stderr.log'), 'gone.log')).toBe('api.stdout.log');
  });
  it('moves an automatic choice on to the process output once it is listed', () => {
    expect(chooseLogFile(files('state.json', 'vantor.log'), '', false)).toBe('vantor.log');
    expect(chooseLogFile(files('state.json', 'tick.stdout.log', 'vantor.log'), 'vantor.log', false)).toBe('tick.stdout.log');
    expect(chooseLogFile(files('a.stderr.log', 'a.stdout.log'), 'a.stderr.log', false)).toBe('a.stdout.log');
    expect(chooseLogFile(files('b.stdout.log', 'a.stdout.log'), 'b.stdout.log', false)).toBe('b.stdout.log');
    expect(chooseLogFile(files('tick.stdout.log', 'vantor.log'), 'vantor.log', true)).toBe('vantor.log');
  });
  it('then stderr, vantor.log, state.json, first listed, none', () => {
    expect(chooseLogFile(files('vantor.log', 'b.stderr.log', 'a.stderr.log'), '')).toBe('a.stderr.log');
    expect(chooseLogFile(files('state.json', 'vantor.log'), '')).toBe('vantor.log');
    expect(chooseLogFile(files('x.txt', 'state.json'), '')).toBe('state.json');
    expect(chooseLogFile(files('x.txt', 'a.txt'), '')).toBe('x.txt');
    expect(chooseLogFile([], 'vantor.log')).toBe('');
  });
});

describe('applyTail', () => {
  it('appends pieces', () => {
    expect(applyTail('ab', { offset: 2, text: 'cd' })).toBe('abcd');
  });
  it('replaces on offset 0 or truncation', () => {
    expect(applyTail('ab', { offset: 0, text: 'new' })).toBe('new');
    expect(applyTail('ab', { offset: 0, truncated: true, text: 'x' })).toBe('x');
  });
});

describe('lineLevel', () => {
  it.each([
    ['[ERROR] failed', 'error'],
    ['an error happened', 'error'],
    ['[WARN] slow', 'warn'],
    ['warning: x', 'warn'],
    ['all good', ''],
  ])('%s -> %s', (line, want) => {
    expect(lineLevel(line)).toBe(want);
  });
});

describe('LogLines', () => {
  it('joins pieces split mid-line', () => {
    const l = new LogLines();
    l.append('one\ntw');
    l.append('o\nthree\n');
    expect(l.length).toBe(3);
    expect([l.line(0), l.line(1), l.line(2)]).toEqual(['one', 'two', 'three']);
    l.append('four');
    expect(l.length).toBe(4);
    expect(l.line(3)).toBe('four');
    expect(l.textFrom(2)).toBe('three\nfour');
    l.replace('x\r\ny');
    expect(l.length).toBe(2);
    expect(l.line(0)).toBe('x');
  });
  it('handles a big log', () => {
    const l = new LogLines();
    l.replace(Array.from({ length: 200000 }, (_, i) => `line ${i}`).join('\n') + '\n');
    expect(l.length).toBe(200000);
    expect(l.line(199999)).toBe('line 199999');
  });
  it('tail start', () => {
    expect(tailStart(1000, true, 500)).toBe(500);
    expect(tailStart(100, true, 500)).toBe(0);
    expect(tailStart(1000, false, 500)).toBe(0);
  });
});

describe('latest paths', () => {
  it('replaces the run directory by latest', () => {
    expect(latestLogDir('/p/.vantor/logs/web/20240309-150500.000000001')).toBe('/p/.vantor/logs/web/latest');
    expect(latestLogFile('/p/logs/web/20240309-150500.1', 'a.stdout.log')).toBe('/p/logs/web/latest/a.stdout.log');
  });
  it('keeps a logDir that is already latest', () => {
    expect(latestLogDir('/p/logs/web/latest')).toBe('/p/logs/web/latest');
    expect(latestLogDir('/p/logs/web/latest/')).toBe('/p/logs/web/latest');
  });
  it('run dir name', () => {
    expect(runDirName('/p/logs/web/20240309-150500.000000001')).toBe('20240309-150500.000000001');
    expect(latestLogDir('')).toBe('');
  });
});

describe('pieceAction', () => {
  it('replaces on offset 0 or truncation, appends at the offset, ignores the rest', () => {
    expect(pieceAction('a.log', 10, { file: 'a.log', offset: 0 })).toBe('replace');
    expect(pieceAction('a.log', 10, { file: 'a.log', offset: 0, truncated: true })).toBe('replace');
    expect(pieceAction('a.log', 10, { file: 'a.log', offset: 10 })).toBe('append');
    expect(pieceAction('a.log', 10, { file: 'a.log', offset: 4 })).toBe('ignore');
    expect(pieceAction('a.log', 10, { file: 'b.log', offset: 0 })).toBe('ignore');
  });
});
