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
  skipBytes,
  streamStep,
  utf8Length,
  type StreamPiece,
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

describe('LogLines window', () => {
  it('maps file offsets to lines across prepends and appends, with multibyte text', () => {
    // The file: "aa\n" (0), "日志\n" (3), "bb\n" (10), "cc" (13, no newline yet).
    const l = new LogLines();
    l.replace('bb\ncc', 10);
    l.prepend('日志\n', 3);
    l.prepend('aa\n', 0);
    expect(l.length).toBe(4);
    expect([l.line(0), l.line(1), l.line(2), l.line(3)]).toEqual(['aa', '日志', 'bb', 'cc']);
    expect(l.prepended).toBe(2);
    expect(l.startOffset).toBe(0);
    expect(l.endOffset).toBe(15);
    expect([0, 2, 3, 9, 10, 13, 14].map((o) => l.lineAt(o))).toEqual([0, 0, 1, 1, 2, 3, 3]);
    expect(l.lineAt(15)).toBe(-1);
    l.append('\ndd\n');
    expect(l.lineAt(16)).toBe(4);
    expect(l.endOffset).toBe(19);
  });
  it('an offset before the held window is outside it', () => {
    const l = new LogLines();
    l.replace('x\n', 100);
    expect(l.lineAt(99)).toBe(-1);
    expect(l.lineAt(100)).toBe(0);
  });
});

describe('utf8Length and skipBytes', () => {
  it.each([
    ['ascii', 'abc', 3],
    ['two-byte', 'é', 2],
    ['three-byte', '日', 3],
    ['surrogate pair', '😀', 4],
    ['empty', '', 0],
  ])('%s', (_n, s, want) => {
    expect(utf8Length(s)).toBe(want);
    expect(new TextEncoder().encode(s).length).toBe(want);
  });
  it('skips whole characters by bytes', () => {
    expect(skipBytes('日志x', 3)).toBe('志x');
    expect(skipBytes('abc', 0)).toBe('abc');
    expect(skipBytes('abc', 9)).toBe('');
  });
});

describe('streamStep', () => {
  const piece = (offset: number, text: string, extra: Partial<StreamPiece> = {}): StreamPiece => ({
    file: 'a.log',
    offset,
    nextOffset: offset + utf8Length(text),
    text,
    ...extra,
  });
  it.each([
    ['another file', 10, piece(10, 'x', { file: 'b.log' }), { kind: 'ignore' }],
    ['a resend of held text', 10, piece(0, '0123456789'), { kind: 'ignore' }],
    ['continues at the end', 10, piece(10, 'new\n'), { kind: 'append', text: 'new\n' }],
    ['overlaps the end', 10, piece(6, '6789new'), { kind: 'append', text: 'new' }],
    ['after a gap', 10, piece(12, 'zz'), { kind: 'gap' }],
    ['the file shrank', 10, piece(0, 'fresh', { truncated: true }), { kind: 'replace', text: 'fresh' }],
    ['an empty window takes a new file from 0', 0, piece(0, 'first\n'), { kind: 'append', text: 'first\n' }],
  ])('%s', (_n, end, p, want) => {
    expect(streamStep('a.log', end as number, p as StreamPiece)).toEqual(want);
  });
});
