import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { texts } from './texts';

const srcDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const han = /[\u4e00-\u9fff]/;

describe('texts', () => {
  // A text written inline again would escape the one place the UI's wording is kept and checked.
  it('no source file outside the texts module holds a Chinese text', () => {
    const found: string[] = [];
    for (const rel of fs.readdirSync(srcDir, { recursive: true }) as string[]) {
      if (!/\.tsx?$/.test(rel) || rel.endsWith('.test.ts') || rel === path.join('lib', 'texts.ts')) continue;
      fs.readFileSync(path.join(srcDir, rel), 'utf8')
        .split('\n')
        .forEach((line, i) => han.test(line) && found.push(`${rel}:${i + 1}: ${line.trim()}`));
    }
    expect(found).toEqual([]);
  });

  it.each([
    ['with a body', 'abc', 'GET /tasks 失败: 404 Not Found — abc'],
    ['without a body', '', 'GET /tasks 失败: 404 Not Found'],
  ])('a failed request reads the same %s', (_name, body, want) => {
    expect(texts.request.failed('GET', '/tasks', '404 Not Found', body)).toBe(want);
  });
});
