import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { requestErrorText } from './api';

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
    ['a restart the daemon refused, with its reason', 'POST', '/tasks/ws1%3Ashop%3Aapi/restart', 400, 'missing required env: LAB_ENDPOINT', '重启任务 ws1:shop:api 失败：请求被拒绝 — missing required env: LAB_ENDPOINT'],
    ['an unknown task: the bare "not found" adds nothing', 'GET', '/tasks/ws1%3Ashop%3Agone', 404, 'not found\n', '读取任务 ws1:shop:gone 失败：不存在'],
    ['an unknown workspace', 'GET', '/workspaces/abc/projects', 404, 'not found', '读取工作区 abc 失败：不存在'],
    ['a stop of a stopped task, reason in Chinese', 'POST', '/tasks/k/stop', 409, 'task not running', '停止任务 k 失败：与任务当前的状态冲突 — 任务未在运行'],
    ['a JSON error body gives its message', 'POST', '/bulk', 400, '{"error":"no such workspace"}', '批量启动/停止失败：请求被拒绝 — no such workspace'],
    ['a daemon out of reach', 'POST', '/reload', 0, '', '重新加载配置失败：无法连接 vantor 守护进程'],
    ['a server error without a body', 'GET', '/runner', 502, '', '请求 GET /runner 失败：守护进程内部错误'],
    ['an unlisted status', 'GET', '/repos?x=%2F', 418, 'teapot', '请求 GET /repos 失败：HTTP 418 — teapot'],
  ])('a failed request reads: %s', (_name, method, path, status, body, want) => {
    const text = requestErrorText(method, path, status, body);
    expect(text).toBe(want);
    // A key is shown as it is written, never percent-encoded.
    expect(text).not.toMatch(/%[0-9A-F]{2}/);
  });
});
