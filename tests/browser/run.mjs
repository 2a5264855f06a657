#!/usr/bin/env node
// Browser end-to-end tests of the web UI against the real daemon.
//
//   node tests/browser/run.mjs <path to vantor> [--shots DIR] [--keep]
//
// Builds a project tree in a temp dir, starts the daemon on it (standalone, then host mode
// against a fake host), drives Debian's chromium through playwright-core and saves screenshots
// at desktop and phone widths into DIR (default: ./browser-shots). Exit status 0 when every step
// passed or was skipped with a reason, 1 otherwise.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDaemon } from './daemon.mjs';
import { startFakeHost } from './fakehost.mjs';
import { BIG_LOG_LINES, BIG_LOG_PREFIX, CLOCK_PREFIX, TICK_PREFIX, buildFixture } from './fixture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const flag = (n) => args.includes(n);
const opt = (n, d) => (args.indexOf(n) >= 0 ? args[args.indexOf(n) + 1] : d);
const BIN = args.find((a, i) => !a.startsWith('--') && (i === 0 || !['--shots'].includes(args[i - 1])));
if (!BIN) {
  console.error('usage: run.mjs <vantor binary> [--shots DIR] [--keep]');
  process.exit(2);
}
const SHOTS = path.resolve(opt('--shots', 'browser-shots'));
const CHROMIUM = process.env.VANTOR_CHROMIUM || '/usr/bin/chromium';
const TOTAL_BUDGET_MS = 260000;

// playwright-core is a dev dependency of the UI package; load it from there.
const requireFromWeb = createRequire(path.join(here, '..', '..', 'web', 'package.json'));
const { chromium } = requireFromWeb('playwright-core');

fs.mkdirSync(SHOTS, { recursive: true });
for (const f of fs.readdirSync(SHOTS)) if (f.endsWith('.png')) fs.rmSync(path.join(SHOTS, f));

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-browser-'));
const t0 = Date.now();
const results = [];
const measures = {};
const cleanups = [];
const livePids = new Set();

class Skip extends Error {}

const log = (...a) => console.log(`[${((Date.now() - t0) / 1000).toFixed(1).padStart(5)}s]`, ...a);

function withTimeout(p, ms, what) {
  let timer;
  return Promise.race([
    p.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms);
    }),
  ]);
}

let currentPage = null;
async function step(name, fn, ms = 20000) {
  const start = Date.now();
  try {
    await withTimeout(Promise.resolve().then(fn), ms, name);
    results.push({ name, status: 'ok' });
    log(`ok    ${name} (${Date.now() - start} ms)`);
  } catch (e) {
    if (e instanceof Skip) {
      results.push({ name, status: 'skip', why: e.message });
      log(`SKIP  ${name}: ${e.message}`);
      return;
    }
    results.push({ name, status: 'fail', why: e.message });
    log(`FAIL  ${name}: ${e.stack || e.message}`);
    if (currentPage && !currentPage.isClosed()) {
      const trace = await currentPage.evaluate(() => window.__streamTrace ?? []).catch(() => []);
      if (trace.length) log(`task streams and fetches seen by the page:\n  ${trace.join('\n  ')}`);
      // A dialog left open would take the clicks of the steps that follow.
      await currentPage.keyboard.press('Escape').catch(() => {});
      await currentPage
        .screenshot({ path: path.join(SHOTS, `fail-${name.replace(/[^a-z0-9]+/gi, '-')}.png`), timeout: 5000 })
        .catch(() => {});
    }
  }
}

function check(cond, msg) {
  if (!cond) throw new Error(msg);
}

async function shot(page, name, fullPage = false) {
  const file = path.join(SHOTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage, timeout: 10000 });
}

/** Fails when the page is wider than its viewport (content that scrolls sideways). */
async function checkNoSideScroll(page, what) {
  const { sw, vw } = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, vw: window.innerWidth }));
  check(sw <= vw + 1, `${what}: page is ${sw}px wide in a ${vw}px viewport`);
}

/** Fails when the log box ends below the window: its newest line would need the page scrolled. */
async function checkLogFits(page, what) {
  await page.evaluate(() => window.scrollTo(0, 0));
  // The box is sized on the next frame after the page's layout settles.
  await page.waitForTimeout(300);
  const { bottom, vh } = await page.evaluate(() => ({
    bottom: document.querySelector('.log-view').getBoundingClientRect().bottom,
    vh: window.innerHeight,
  }));
  check(bottom <= vh + 1, `${what}: the log box ends ${Math.round(bottom - vh)} px below the window`);
}

async function api(base, method, p, body) {
  const init = { method, signal: AbortSignal.timeout(10000) };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  const res = await fetch(base + '/vantor/api' + p, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${p} answered ${res.status}: ${text.trim()}`);
  return text ? JSON.parse(text) : null;
}

/** Whether the daemon answers a path at all (new endpoints are skipped on a daemon without them). */
async function hasEndpoint(base, p) {
  const res = await fetch(base + p, { signal: AbortSignal.timeout(10000) });
  await res.body?.cancel();
  return res.status !== 404;
}

/** Whether the daemon serves the change feed; reads only the start of the stream. */
async function hasEvents(base) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 5000);
  try {
    const res = await fetch(base + '/vantor/api/events', { signal: ctl.signal });
    const ok = res.ok && (res.headers.get('content-type') || '').includes('text/event-stream');
    ctl.abort();
    return ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/** Polls the task record until cond holds. */
async function waitTask(base, key, cond, what, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const t = await api(base, 'GET', `/tasks/${encodeURIComponent(key)}`);
    if (cond(t)) return t;
    check(Date.now() < deadline, `${what}: not seen within ${ms} ms (last ${t.status})`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Remembers the process ids of running tasks so that a daemon killed hard leaves nothing behind. */
async function notePids(base) {
  try {
    for (const t of await api(base, 'GET', '/tasks')) for (const p of t.processes ?? []) if (p.pid > 0) livePids.add(p.pid);
  } catch {
    /* best effort */
  }
}

async function stopDaemon(d, name) {
  if (!d) return;
  await notePids(d.url);
  const r = await d.stop();
  log(`${name} ended: code ${r.code} signal ${r.signal}${r.killed ? ' (needed SIGKILL)' : ''}`);
  if (r.killed) {
    for (const pid of livePids) {
      try {
        process.kill(-pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
  }
}

const watchdog = setTimeout(async () => {
  log(`FAIL  whole run exceeded ${TOTAL_BUDGET_MS} ms; cleaning up`);
  for (const c of cleanups.reverse()) await c().catch(() => {});
  process.exit(1);
}, TOTAL_BUDGET_MS);

const DESKTOP = { viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

// Keeps the last events of every task stream a page opens, so that a failed live-log step can
// say what the browser received.
function recordStreams() {
  const trace = [];
  window.__streamTrace = trace;
  const note = (s) => {
    trace.push(`${Math.round(performance.now())} ${s}`);
    if (trace.length > 60) trace.shift();
  };
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(url, init) {
      super(url, init);
      const q = String(url).split('?')[1] || '-';
      note(`open ${q}`);
      this.addEventListener('error', () => note(`error ${q}`));
      for (const n of ['task_state', 'log_files', 'log_append']) {
        this.addEventListener(n, (e) => {
          let d = '';
          try {
            const j = JSON.parse(e.data);
            if (n === 'log_append') d = `${j.file} ${j.offset}->${j.nextOffset}${j.truncated ? ' truncated' : ''}`;
            else if (n === 'task_state') d = `${j.status} ${String(j.logDir || '').split('/').pop()}`;
            else d = j.map((f) => `${f.name}:${f.size}`).join(',');
          } catch {
            d = 'unparsable';
          }
          note(`${q} ${n} ${d}`);
        });
      }
    }
  };
  const nativeFetch = window.fetch;
  window.fetch = (input, init) => {
    const u = String(input);
    if (u.includes('/tasks/')) note(`fetch ${init?.method || 'GET'} ${u.replace(/^.*\/tasks\/[^/?]+/, '')}`);
    return nativeFetch(input, init);
  };
}

async function newPage(ctx, errors) {
  const page = await ctx.newPage();
  await page.addInitScript(recordStreams);
  page.setDefaultTimeout(10000);
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  currentPage = page;
  return page;
}

/** Waits until the task page shows its header, its action button and its log pane. */
async function waitTaskUsable(page) {
  await page.locator('.task-title').waitFor({ state: 'visible' });
  await page.locator('.task-buttons .btn-primary, .task-buttons .btn-danger').first().waitFor({ state: 'visible' });
  await page.locator('.log-view').waitFor({ state: 'visible' });
}

/** Presses the list's refresh button until cond holds; list pages do not poll on their own. */
async function refreshUntil(page, cond, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    await page.getByRole('button', { name: '刷新' }).click();
    await page.waitForTimeout(300);
    if (await cond()) return;
    check(Date.now() < deadline, `${what}: not seen within ${ms} ms`);
    await page.waitForTimeout(300);
  }
}

/** A port nothing listens on now, for a task to take later. */
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const headerStatus = (page) => page.locator('.task-header [data-status]').first();

let browser;
let daemon;
let hostDaemon;
let host;
const pageErrors = [];

try {
  const fx = buildFixture(tmp, { servePort: await freePort() });
  const head = execFileSync('git', ['rev-parse', 'HEAD'], { cwd: fx.repo, encoding: 'utf8', timeout: 10000 }).trim();
  log(`fixture in ${tmp}`);
  // Tasks run under a login shell; a HOME of their own keeps the user's profile scripts out of
  // the run (they can be slow or wait on locks of their own).
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home);
  const daemonEnv = { ...process.env, HOME: home };

  browser = await withTimeout(
    chromium.launch({
      executablePath: CHROMIUM,
      // playwright adds a fresh temporary --user-data-dir of its own to every launch.
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      timeout: 30000,
    }),
    35000,
    'launch chromium',
  );
  cleanups.push(() => browser.close());

  daemon = await startDaemon(BIN, ['--runner-config', fx.config, '--web', '127.0.0.1:0'], {
    cwd: tmp,
    env: daemonEnv,
    label: 'standalone daemon',
  });
  cleanups.push(() => stopDaemon(daemon, 'standalone daemon'));
  const B = daemon.url;
  log(`standalone daemon at ${B} (pid ${daemon.pid})`);

  const workspaces = await api(B, 'GET', '/workspaces');
  const mainWs = workspaces.find((w) => w.rootDir === fx.repo);
  const featureWs = workspaces.find((w) => w.rootDir === fx.feature);
  check(mainWs && featureWs, `workspaces of the fixture not found: ${JSON.stringify(workspaces)}`);
  const tickerKey = `${mainWs.key}:shop:ticker`;
  const buildKey = `${mainWs.key}:shop:build`;
  const flakyKey = `${mainWs.key}:shop:flaky`;
  const labWs = workspaces.find((w) => w.rootDir === fx.lab);
  check(labWs, 'workspace of the lab repository not found');
  const bigKey = `${labWs.key}:lab:biglog`;
  const needsKey = `${labWs.key}:lab:needs`;
  const clockKey = `${labWs.key}:lab:clock`;
  const serveKey = `${labWs.key}:lab:serve`;
  const enc = encodeURIComponent;

  const desk = await browser.newContext(DESKTOP);
  let page = await newPage(desk, pageErrors);

  // ---- standalone shape, desktop ----
  await step('repositories page lists the repo and both worktrees', async () => {
    await page.goto(B + '/', { waitUntil: 'domcontentloaded' });
    check(new URL(page.url()).pathname === '/vantor/web/', `root went to ${page.url()}`);
    await page.getByRole('heading', { name: 'Git 仓库' }).waitFor();
    const repo = page.locator('.repo-card', { hasText: 'shop' });
    await repo.locator('.badge', { hasText: '2 个工作区' }).waitFor();
    const rows = repo.locator('.ws-row');
    await rows.nth(1).waitFor();
    check((await rows.count()) === 2, `expected 2 workspace rows, got ${await rows.count()}`);
    check((await rows.nth(0).locator('.ws-label').innerText()) === '项目根目录', 'project-root workspace is not first');
    check((await rows.nth(1).locator('.ws-label').innerText()) === 'feature', 'feature worktree label');
    await rows.nth(0).getByText('HEAD: ' + head.slice(0, 8)).waitFor();
    await page.locator('.brand').getByText('e2e-runner').waitFor();
    await checkNoSideScroll(page, 'repositories');
    await shot(page, 'desktop-repos');
  });

  await step('workspace page lists the tasks and filters by tag', async () => {
    await page.locator('.repo-card', { hasText: 'shop' }).locator('.ws-row', { hasText: '项目根目录' }).click();
    await page.waitForURL(`**/vantor/web/workspaces/${mainWs.key}`);
    for (const k of [tickerKey, buildKey, flakyKey]) await page.locator(`tr[data-task="${k}"]`).waitFor();
    await page.getByText('3 个任务').first().waitFor();
    await page.locator('.tag-filter .chip', { hasText: 'live' }).click();
    await page.waitForURL(/tags=live/);
    await page.locator(`tr[data-task="${buildKey}"]`).waitFor({ state: 'detached' });
    check((await page.locator('tr[data-task]').count()) === 1, 'tag filter "live" should leave one task');
    await shot(page, 'desktop-workspace-tag-filter');
    await page.getByText('清除标签筛选').click();
    await page.locator(`tr[data-task="${buildKey}"]`).waitFor();
    await checkNoSideScroll(page, 'workspace');
  });

  await step('task page is usable after navigation', async () => {
    const start = Date.now();
    await page.locator(`tr[data-task="${tickerKey}"] a.task-link`).click();
    await waitTaskUsable(page);
    measures.taskPageUsableAfterClickMs = Date.now() - start;
    await page.locator('.badge.live-sse').waitFor();
    measures.taskPageLiveAfterClickMs = Date.now() - start;
    check((await page.locator('.task-title').innerText()) === 'shop: ticker', 'task title');
    await page.getByText('暂无日志内容').waitFor();

    // A cold load of the same address, the way a link from elsewhere opens it.
    const page2 = await desk.newPage();
    try {
      const s2 = Date.now();
      await page2.goto(`${B}/vantor/web/tasks/${encodeURIComponent(tickerKey)}`, { waitUntil: 'commit' });
      await waitTaskUsable(page2);
      measures.taskPageUsableColdLoadMs = Date.now() - s2;
      const nav = await page2.evaluate(() => {
        const n = performance.getEntriesByType('navigation')[0];
        return n ? Math.round(n.domContentLoadedEventEnd) : -1;
      });
      measures.taskPageColdDomContentLoadedMs = nav;
      // When the task record itself arrived, to tell page start-up from the daemon's answer.
      measures.taskPageColdTaskAnswerMs = await page2.evaluate((k) => {
        const want = '/vantor/api/tasks/' + encodeURIComponent(k);
        const e = performance.getEntriesByType('resource').find((r) => new URL(r.name).pathname === want);
        return e ? Math.round(e.responseEnd) : -1;
      }, tickerKey);
    } finally {
      await page2.close();
    }
    currentPage = page;
  });

  await step('restart shows the task running and its log lines arrive live', async () => {
    await page.locator('.task-buttons .btn-primary', { hasText: '重启' }).click();
    await page.locator('.task-header [data-status="running"]').waitFor({ timeout: 15000 });
    const firstLine = page.locator('.log-line', { hasText: TICK_PREFIX }).first();
    await firstLine.waitFor({ timeout: 15000 });
    check((await page.locator('.log-file .mono').first().innerText()).endsWith('.stdout.log'), 'chosen log file');
    const view = page.locator('.log-view');
    const n1 = Number(await view.getAttribute('data-lines'));
    // New lines must show up without any reload of the page.
    await page.waitForFunction(
      (n) => Number(document.querySelector('.log-view')?.getAttribute('data-lines')) >= n + 3,
      n1,
      { timeout: 10000, polling: 100 },
    );
    await page.getByText('▊ 实时更新中…').waitFor();
    await page.locator('.badge.live-sse', { hasText: '实时流: 已连接' }).waitFor();
    // The seventh tick prints a warning line, coloured as one.
    await page.locator('.log-line.log-warn', { hasText: '[WARN]' }).first().waitFor({ timeout: 10000 });
    await page.locator('.proc-list').getByText(/PID: \d+/).waitFor();
    await notePids(B);
    await checkLogFits(page, 'desktop task page');
    await shot(page, 'desktop-task-running');
  }, 40000);

  await step('a running task offers restart beside stop, and the tab title names the task', async () => {
    await page.locator('.task-buttons .btn-danger', { hasText: '停止' }).waitFor();
    await page.locator('.task-buttons button', { hasText: '重启' }).waitFor();
    const title = await page.title();
    check(title.startsWith('shop: ticker'), `tab title ${title}`);
  });

  await step('log path dialog shows the stable latest path', async () => {
    await page.getByRole('button', { name: '日志文件路径' }).click();
    const dlg = page.getByRole('dialog', { name: '日志文件路径' });
    await dlg.waitFor();
    const value = await dlg.locator('input, textarea').first().inputValue();
    check(/\/latest\/tick\.stdout\.log$|\/latest\/[^/]+\.stdout\.log$/.test(value), `log file path ${value}`);
    await dlg.getByText('输入框会自动全选，支持直接 Ctrl+C。').waitFor();
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
  });

  const openMenu = async (item) => {
    await page.locator('.task-buttons').getByRole('button', { name: '更多' }).click();
    await page.getByRole('menuitem', { name: item }).click();
  };

  await step('Task YAML dialog shows the task file', async () => {
    await openMenu('查看任务 YAML');
    const dlg = page.getByRole('dialog', { name: '任务 YAML' });
    await dlg.locator('pre.code-block').waitFor();
    const text = await dlg.locator('pre.code-block').innerText();
    check(text.includes('name: ticker') && text.includes('TICK_SLEEP'), `YAML text: ${text.slice(0, 200)}`);
    await shot(page, 'desktop-dialog-yaml');
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
  });

  await step('injected env dialog masks secrets and reveals them on request', async () => {
    await openMenu('查看注入环境变量');
    const dlg = page.getByRole('dialog', { name: '注入的环境变量' });
    await dlg.locator('.env-table').waitFor();
    check((await dlg.getByLabel('来源').inputValue()) === 'current', 'a running task defaults to the current run');
    const row = (k) => dlg.locator('.env-table tbody tr', { has: page.locator('td:first-child', { hasText: new RegExp(`^${k}$`) }) });
    await row('GREETING').getByText('hello', { exact: true }).waitFor();
    await row('API_TOKEN').getByText('ab****ij', { exact: true }).waitFor();
    await row('DB_PASSWORD').getByText('****', { exact: true }).waitFor();
    await shot(page, 'desktop-dialog-env');
    await dlg.getByLabel('显示敏感值').check();
    await row('API_TOKEN').getByText('abcdefghij', { exact: true }).waitFor();
    // Values of SECRET_ names never reach the browser, not even with the reveal switch on.
    await row('SECRET_API_KEY').waitFor();
    const secretShown = await row('SECRET_API_KEY').locator('td').nth(1).innerText();
    check(!secretShown.includes('supersecretvalue'), `secret value reached the page: ${secretShown}`);
    await dlg.getByPlaceholder('搜索变量名/值').fill('GREET');
    await page.waitForFunction(() => document.querySelectorAll('.env-table tbody tr').length === 1);
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
  });

  await step('explain dialog shows the env report', async () => {
    await openMenu('查看任务解释');
    const dlg = page.getByRole('dialog', { name: '任务解释' });
    await dlg.locator('.explain-summary', { hasText: /^选择器 \d+ 个 · 层 \d+ 个 · 变量 \d+ 个$/ }).waitFor();
    await dlg.getByRole('heading', { name: '关键变量' }).waitFor();
    await dlg.locator('.var-row', { hasText: 'GREETING' }).first().waitFor();
    await dlg.locator('.var-row', { hasText: 'GREETING' }).first().getByText('必需').waitFor();
    const secret = dlg.locator('.var-row', { hasText: 'SECRET_API_KEY' }).first();
    await secret.getByText('敏感', { exact: true }).waitFor();
    await secret.getByText('<redacted>', { exact: true }).waitFor();
    check(!(await dlg.innerText()).includes('supersecretvalue'), 'secret value shown in the explain dialog');
    await shot(page, 'desktop-dialog-explain');
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
  });

  await step('stop ends the run and the live text', async () => {
    await page.locator('.task-buttons .btn-danger', { hasText: '停止' }).click();
    await page.locator('.task-buttons .btn-primary', { hasText: '重启' }).waitFor({ timeout: 15000 });
    const status = await headerStatus(page).getAttribute('data-status');
    check(status === 'stopped', `status after stop is ${status}, expected stopped`);
    await page.getByText('▊ 实时更新中…').waitFor({ state: 'detached' });
    const t = await api(B, 'GET', `/tasks/${encodeURIComponent(tickerKey)}`);
    check(!t.running, `API still reports the task running: ${JSON.stringify(t).slice(0, 300)}`);
    await shot(page, 'desktop-task-stopped');
  }, 25000);

  await step('a task with a port reads "waiting" until the port answers, then "ready"; the task page links to the port', async () => {
    await page.goto(`${B}/vantor/web/tasks/${enc(serveKey)}`, { waitUntil: 'domcontentloaded' });
    await waitTaskUsable(page);
    const want = `http://127.0.0.1:${fx.servePort}/`;
    const link = page.locator('.task-urls a.task-url', { hasText: want });
    await link.waitFor();
    check((await link.getAttribute('href')) === want, `port link is ${await link.getAttribute('href')}`);
    check((await link.getAttribute('target')) === '_blank', 'the port link does not open a new tab');
    try {
      await page.locator('.task-buttons .btn-primary', { hasText: '重启' }).click();
      const waiting = page.locator('.task-header [data-status="running"][data-ready="waiting"]');
      await waiting.waitFor({ timeout: 15000 });
      check((await waiting.innerText()).includes('等待就绪'), `waiting badge reads ${await waiting.innerText()}`);
      await shot(page, 'desktop-task-waiting-ready');
      const ready = page.locator('.task-header [data-status="running"][data-ready="ready"]');
      await ready.waitFor({ timeout: 15000 });
      const text = await ready.innerText();
      check(text.includes('就绪') && !text.includes('等待'), `ready badge reads ${text}`);
      check((await ready.locator('.spin').count()) === 0, 'a ready task still spins');
      const t = await api(B, 'GET', `/tasks/${enc(serveKey)}`);
      check(t.ready === true && t.running, `API record: ${JSON.stringify(t).slice(0, 300)}`);
      // The link reaches what the task serves, in a tab of its own.
      const [tab] = await Promise.all([desk.waitForEvent('page', { timeout: 10000 }), link.click()]);
      try {
        await tab.waitForLoadState('domcontentloaded');
        check(tab.url() === want, `the link opened ${tab.url()}`);
        check((await tab.locator('body').innerText()).includes('serve ok'), 'the port link did not reach the task');
      } finally {
        await tab.close();
      }
      await page.goto(B + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
      await page.locator(`tr[data-task="${serveKey}"] [data-status="running"][data-ready="ready"]`).waitFor({ timeout: 10000 });
      await shot(page, 'desktop-tasks-ready');
    } finally {
      await api(B, 'POST', `/tasks/${enc(serveKey)}/stop`).catch(() => {});
    }
  }, 40000);

  await step('task list: actions, tabs, search and workspace filter', async () => {
    await page.goto(B + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
    await page.getByRole('heading', { name: '任务列表' }).waitFor();
    await page.locator(`tr[data-task="${flakyKey}"]`).waitFor();
    // Three per shop worktree and the lab repository's four.
    check((await page.locator('tr[data-task]').count()) === 10, `expected 10 tasks over all workspaces, got ${await page.locator('tr[data-task]').count()}`);
    await page.locator(`tr[data-task="${buildKey}"]`).getByRole('button', { name: '重启' }).click();
    await page.locator(`tr[data-task="${flakyKey}"]`).getByRole('button', { name: '重启' }).click();
    // The one-shot job ends as done, the crashing one as failed; the list shows it after a refresh.
    const statusOf = (k) => page.locator(`tr[data-task="${k}"] [data-status]`).getAttribute('data-status');
    await refreshUntil(
      page,
      async () => (await statusOf(buildKey)) === 'success' && (await statusOf(flakyKey)) === 'error',
      'build done and flaky failed',
    );
    await page.getByRole('tab', { name: /已完成/ }).click();
    await page.waitForURL(/tab=success|tab=done/);
    await page.locator(`tr[data-task="${tickerKey}"]`).waitFor({ state: 'detached' });
    check((await page.locator('tr[data-task]').count()) === 1, 'the 已完成 tab shows the one finished task');
    await page.getByRole('tab', { name: /失败/ }).click();
    await page.locator(`tr[data-task="${flakyKey}"]`).waitFor();
    check((await page.locator('tr[data-task]').count()) === 1, 'the 失败 tab shows the one failed task');
    await shot(page, 'desktop-tasks-failed-tab');
    await page.getByRole('tab', { name: /全部/ }).click();
    await page.getByPlaceholder('搜索任务名称...').fill('TICK');
    await page.waitForURL(/q=TICK/);
    await page.locator(`tr[data-task="${buildKey}"]`).waitFor({ state: 'detached' });
    check((await page.locator('tr[data-task]').count()) === 2, 'search "TICK" leaves the ticker of each worktree');
    await page.getByLabel('工作区').selectOption(featureWs.key);
    await page.locator(`tr[data-task="${tickerKey}"]`).waitFor({ state: 'detached' });
    await page.locator(`tr[data-task="${featureWs.key}:shop:ticker"]`).waitFor();
    check((await page.locator('tr[data-task]').count()) === 1, 'workspace filter plus search');
    // The filters live in the address, so a reload keeps them.
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.locator(`tr[data-task="${featureWs.key}:shop:ticker"]`).waitFor();
    check((await page.getByPlaceholder('搜索任务名称...').inputValue()) === 'TICK', 'search kept over a reload');
    await checkNoSideScroll(page, 'task list');
    await shot(page, 'desktop-tasks-filtered');
  }, 45000);

  await step('task list: a row follows a restart made through the API, without reload', async () => {
    if (!(await hasEvents(B))) throw new Skip('the daemon has no event stream');
    await page.goto(B + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
    await page.locator(`tr[data-task="${buildKey}"]`).waitFor();
    await page.locator('main[data-connection="up"]').waitFor();
    const oldRun = await page.locator(`tr[data-task="${buildKey}"]`).getAttribute('data-run');
    const start = Date.now();
    await api(B, 'POST', `/tasks/${enc(buildKey)}/restart`);
    await page.locator(`tr[data-task="${buildKey}"]:not([data-run="${oldRun}"])`).waitFor({ timeout: 2000 });
    measures.listRowAfterApiRestartMs = Date.now() - start;
    await page.locator(`tr[data-task="${buildKey}"]:not([data-run="${oldRun}"]) [data-status="success"]`).waitFor({ timeout: 15000 });
  }, 25000);

  await step('task list: two tasks changing at the same instant both update their rows', async () => {
    if (!(await hasEvents(B))) throw new Skip('the daemon has no event stream');
    const keys = [`${mainWs.key}:shop:ticker`, `${featureWs.key}:shop:ticker`];
    await page.goto(B + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
    await page.locator('main[data-connection="up"]').waitFor();
    const before = {};
    for (const k of keys) {
      await page.locator(`tr[data-task="${k}"]`).waitFor();
      before[k] = await page.locator(`tr[data-task="${k}"]`).getAttribute('data-run');
    }
    await Promise.all(keys.map((k) => api(B, 'POST', `/tasks/${enc(k)}/restart`)));
    for (const k of keys) {
      await page.locator(`tr[data-task="${k}"]:not([data-run="${before[k]}"])`).waitFor({ timeout: 10000 });
    }
    await api(B, 'POST', '/bulk', { action: 'stop', keys });
    for (const k of keys) await waitTask(B, k, (x) => !x.running, `${k} stopped`, 15000);
  }, 30000);

  await step('task list: a workspace column, rows by name', async () => {
    await page.goto(B + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
    await page.locator(`tr[data-task="${bigKey}"]`).waitFor();
    await page.locator('th', { hasText: '工作区' }).waitFor();
    const ws = await page.locator(`tr[data-task="${mainWs.key}:shop:ticker"] td[data-ws]`).innerText();
    const wsFeature = await page.locator(`tr[data-task="${featureWs.key}:shop:ticker"] td[data-ws]`).innerText();
    check(ws !== wsFeature, `the two ticker rows name the same workspace: ${ws}`);
    const names = await page.locator('tr[data-task] a.task-link').allInnerTexts();
    const sorted = [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    check(names.join() === sorted.join(), `rows not by name: ${names.join(', ')}`);
  });

  await step('task list: starting a task that misses a required value asks first', async () => {
    const messages = [];
    const onDialog = (d) => {
      messages.push(d.message());
      d.dismiss().catch(() => {});
    };
    page.on('dialog', onDialog);
    try {
      await page.locator(`tr[data-task="${needsKey}"] [data-readiness="missing_required"]`).waitFor();
      await page.locator(`tr[data-task="${needsKey}"]`).getByRole('button', { name: '重启' }).click();
      for (let i = 0; i < 20 && messages.length === 0; i++) await page.waitForTimeout(100);
      check(messages.length === 1 && messages[0].includes('LAB_ENDPOINT'), `dialogs: ${JSON.stringify(messages)}`);
      const t = await api(B, 'GET', `/tasks/${enc(needsKey)}`);
      check(!t.running, 'the task started although the start was declined');
    } finally {
      page.off('dialog', onDialog);
    }
  });

  await step('failure panel shows the stderr line; a failed task shows nothing live', async () => {
    await waitTask(B, flakyKey, (t) => t.status === 'error', 'flaky failed');
    await page.goto(`${B}/vantor/web/tasks/${enc(flakyKey)}`, { waitUntil: 'domcontentloaded' });
    await waitTaskUsable(page);
    await page.locator('[data-failure] pre', { hasText: 'error: flaky gives up' }).waitFor();
    check((await page.getByText('▊ 实时更新中…').count()) === 0, 'a failed task shows the live text');
    const pids = await page.locator('.proc-list').innerText().catch(() => '');
    check(!/PID: \d+/.test(pids), `a failed task shows a PID: ${pids}`);
    await page.locator('.task-buttons').getByRole('button', { name: '更多' }).click();
    await page.getByRole('menuitem', { name: '复制任务键' }).waitFor();
    check((await page.getByRole('menuitem', { name: '停止全部进程' }).count()) === 0, 'a failed task offers 停止全部进程');
    await page.keyboard.press('Escape');
    await shot(page, 'desktop-task-failed');
  });

  await step('earlier run: the run picker opens its log', async () => {
    const runs = await api(B, 'GET', `/tasks/${enc(buildKey)}/runs`).catch(() => null);
    if (!runs) throw new Skip('the daemon lists no runs');
    check(runs.length >= 2, `expected at least two runs of build, got ${runs.length}`);
    await page.goto(`${B}/vantor/web/tasks/${enc(buildKey)}`, { waitUntil: 'domcontentloaded' });
    await waitTaskUsable(page);
    const picker = page.getByLabel('运行记录');
    await picker.waitFor();
    const earlier = runs.find((r) => !r.current);
    await picker.selectOption(earlier.runId);
    await page.locator('[data-run-note]').waitFor();
    await page.locator('.log-line', { hasText: 'build step 2 of 2' }).first().waitFor();
  }, 30000);

  await step('live log: time from a line written to it shown (figure only)', async () => {
    await page.goto(`${B}/vantor/web/tasks/${enc(clockKey)}`, { waitUntil: 'domcontentloaded' });
    await waitTaskUsable(page);
    await page.locator('.badge.live-sse').waitFor();
    await page.evaluate((prefix) => {
      window.__lags = [];
      const seen = new Set();
      new MutationObserver(() => {
        const now = Date.now();
        for (const el of document.querySelectorAll('.log-line')) {
          const m = el.textContent.match(new RegExp(prefix + ' (\\d+)'));
          if (m && !seen.has(m[1])) {
            seen.add(m[1]);
            window.__lags.push(now - Number(m[1]));
          }
        }
      }).observe(document.querySelector('.log-view'), { childList: true, subtree: true, characterData: true });
    }, CLOCK_PREFIX);
    await api(B, 'POST', `/tasks/${enc(clockKey)}/restart`);
    await page.waitForFunction(() => window.__lags.length >= 15, null, { timeout: 20000, polling: 200 });
    await notePids(B);
    // The first lines arrive with the stream's start; the steady state is what a reader sees.
    const lags = (await page.evaluate(() => window.__lags)).slice(5).sort((a, b) => a - b);
    measures.logLineShownMedianMs = lags[Math.floor(lags.length / 2)];
    measures.logLineShownMaxMs = lags[lags.length - 1];

    // Scrolling up pauses following; the lines that come meanwhile are counted, and the count
    // takes the reader back to the newest line.
    const view = page.locator('.log-view');
    await page.waitForFunction(() => {
      const v = document.querySelector('.log-view');
      return v && v.scrollHeight > v.clientHeight + 200;
    }, null, { timeout: 20000, polling: 200 });
    await view.evaluate((v) => (v.scrollTop = Math.max(0, v.scrollTop - 150)));
    const more = page.locator('[data-new-lines]');
    await page.waitForFunction(() => Number(document.querySelector('[data-new-lines]')?.getAttribute('data-new-lines')) >= 2, null, {
      timeout: 5000,
      polling: 100,
    });
    check(/^\d+ 行新日志 ↓$/.test((await more.innerText()).trim()), `new-lines text: ${await more.innerText()}`);
    await more.click();
    await more.waitFor({ state: 'detached' });
    const gap = await view.evaluate((v) => v.scrollHeight - v.scrollTop - v.clientHeight);
    check(gap <= 24, `after the jump the view is ${gap} px above its end`);
    await api(B, 'POST', `/tasks/${enc(clockKey)}/stop`);
  }, 40000);

  await step('a running task shows its CPU and memory over time and each process with its usage', async () => {
    const previousRun = (await api(B, 'GET', `/tasks/${enc(clockKey)}`)).runId;
    await api(B, 'POST', `/tasks/${enc(clockKey)}/restart`);
    // The daemon samples at its own tick; the detail carries the figures once it has. The run
    // before the restart may still show its own figures until its stop has finished.
    const t = await waitTask(
      B,
      clockKey,
      (x) => x.running && x.runId !== previousRun && x.usage?.processes?.length > 0,
      'usage of the clock',
      15000,
    ).catch(() => null);
    if (!t) throw new Skip('the daemon reports no usage per process');
    await notePids(B);
    await page.goto(`${B}/vantor/web/tasks/${enc(clockKey)}`, { waitUntil: 'domcontentloaded' });
    await waitTaskUsable(page);
    for (const kind of ['cpu', 'rss']) {
      const row = page.locator(`[data-spark="${kind}"]`);
      // Attached, not "visible": a task that used no CPU draws a flat line of no height.
      await row.locator('svg path[d^="M"]').waitFor({ state: 'attached' });
      check(/\d/.test(await row.locator('.spark-value').innerText()), `${kind} sparkline without a figure`);
    }
    // The task's own process (the shell running the loop) is the root of what is measured.
    const shell = t.processes.find((p) => p.pid > 0)?.pid;
    check(shell, `no process id in ${JSON.stringify(t.processes)}`);
    const row = page.locator(`[data-proc-usage] tr[data-pid="${shell}"]`);
    await row.waitFor();
    const cells = await row.locator('td').allInnerTexts();
    check(/%$/.test(cells[2]) && /B$/.test(cells[3]), `process row ${JSON.stringify(cells)}`);
    // The history grows by the daemon's samples, without a reload.
    await page.waitForFunction(() => Number(document.querySelector('[data-spark="cpu"]')?.getAttribute('data-samples')) >= 2, null, {
      timeout: 10000,
      polling: 200,
    });
    await shot(page, 'desktop-task-usage');
    await api(B, 'POST', `/tasks/${enc(clockKey)}/stop`);
    await page.locator('[data-proc-usage]').waitFor({ state: 'detached', timeout: 15000 });
    check((await page.locator('[data-spark]').count()) === 0, 'sparklines left after the task stopped');
  }, 40000);

  await step('a 200 000-line log opens at its end; search finds a line; download saves the whole file', async () => {
    await api(B, 'POST', `/tasks/${enc(bigKey)}/restart`);
    await waitTask(B, bigKey, (t) => t.status === 'done', 'biglog done', 40000);
    const files = await api(B, 'GET', `/tasks/${enc(bigKey)}/logs`);
    const dump = files.find((f) => f.name === 'dump.stdout.log');
    check(dump && dump.size > 11 * 1024 * 1024, `dump log ${JSON.stringify(dump)}`);
    const last = `${BIG_LOG_PREFIX} ${String(BIG_LOG_LINES).padStart(6, '0')} `;
    const start = Date.now();
    await page.goto(`${B}/vantor/web/tasks/${enc(bigKey)}`, { waitUntil: 'domcontentloaded' });
    await page.locator('.log-line', { hasText: last }).waitFor({ timeout: 20000 });
    measures.bigLogBytes = dump.size;
    measures.bigLogEndShownMs = Date.now() - start;

    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 20000 }), page.locator('[data-download]').click()]);
    const saved = await dl.path();
    const got = fs.statSync(saved).size;
    check(got === dump.size, `download saved ${got} bytes of a ${dump.size}-byte file`);

    if (!(await hasEndpoint(B, `/vantor/api/tasks/${enc(bigKey)}/log-search?file=dump.stdout.log&q=x`))) throw new Skip('the daemon has no log search');
    const wanted = `${BIG_LOG_PREFIX} 000123 `;
    const s0 = Date.now();
    await page.getByLabel('搜索日志').fill(wanted);
    await page.keyboard.press('Enter');
    await page.locator('[data-matches="1"]').waitFor({ timeout: 20000 });
    measures.bigLogSearchAnswerMs = Date.now() - s0;
    await page.locator('.log-line.log-hit', { hasText: wanted }).waitFor({ timeout: 20000 });
    measures.bigLogSearchJumpMs = Date.now() - s0;
    await shot(page, 'desktop-task-log-search');
    // Ten lines hold "row 10000": row 100000 to row 100009; next and previous walk them.
    await page.getByLabel('搜索日志').fill(`${BIG_LOG_PREFIX} 10000`);
    await page.keyboard.press('Enter');
    // The old match is no longer marked while the new search runs.
    await page.locator('.log-line.log-hit', { hasText: wanted }).waitFor({ state: 'detached' });
    await page.locator('[data-matches="10"]', { hasText: '第 1 / 共 10 处' }).waitFor({ timeout: 20000 });
    await page.locator('.log-line.log-hit', { hasText: `${BIG_LOG_PREFIX} 100000 ` }).waitFor();
    // Enter on the same text moves to the next match.
    await page.getByLabel('搜索日志').press('Enter');
    await page.locator('[data-matches="10"]', { hasText: '第 2 / 共 10 处' }).waitFor();
    await page.locator('.log-line.log-hit', { hasText: `${BIG_LOG_PREFIX} 100001 ` }).waitFor();
    check((await page.locator('.log-line.log-hit').count()) === 1, 'more than one line marked');
    await page.getByRole('button', { name: '上一个' }).click();
    await page.getByRole('button', { name: '上一个' }).click();
    await page.locator('[data-matches="10"]', { hasText: '第 10 / 共 10 处' }).waitFor();
    await page.locator('.log-line.log-hit', { hasText: `${BIG_LOG_PREFIX} 100009 ` }).waitFor();
    await page.getByRole('button', { name: '跳到末尾' }).click();
    await page.locator('.log-line', { hasText: last }).waitFor();
  }, 90000);

  await step('config reload lists a broken task file with its message', async () => {
    const broken = path.join(fx.lab, '.vantor', 'tasks', 'broken.yaml');
    fs.writeFileSync(broken, 'name: [unclosed\n');
    try {
      const answer = await api(B, 'POST', '/reload');
      if (!answer || !('problems' in answer)) throw new Skip('the reload answer lists no problems');
      await page.goto(B + '/vantor/web/repos', { waitUntil: 'domcontentloaded' });
      await page.getByRole('button', { name: '重新加载配置' }).click();
      await page.locator('[data-problem*="broken.yaml"]').waitFor({ timeout: 10000 });
      await page.goto(`${B}/vantor/web/workspaces/${labWs.key}`, { waitUntil: 'domcontentloaded' });
      await page.locator('[data-problem*="broken.yaml"]').waitFor({ timeout: 10000 });
    } finally {
      fs.rmSync(broken, { force: true });
      await api(B, 'POST', '/reload').catch(() => {});
    }
  }, 30000);

  await step("a task whose file stops loading shows the problem in its row and on its page", async () => {
    const file = path.join(fx.lab, '.vantor', 'tasks', 'needs.yaml');
    const good = fs.readFileSync(file, 'utf8');
    fs.writeFileSync(file, 'name: needs\nprocesses: [unclosed\n');
    try {
      await api(B, 'POST', '/reload');
      const t = await api(B, 'GET', `/tasks/${enc(needsKey)}`).catch(() => null);
      if (!t) throw new Skip('the daemon drops a task whose file fails to load');
      await page.goto(`${B}/vantor/web/workspaces/${labWs.key}`, { waitUntil: 'domcontentloaded' });
      await page.locator(`tr[data-task="${needsKey}"] [data-task-problem$="needs.yaml"]`).waitFor({ timeout: 10000 });
      check((await page.locator('tr[data-task] [data-task-problem]').count()) === 1, 'a problem shown on a task whose file loads');
      await page.goto(`${B}/vantor/web/tasks/${enc(needsKey)}`, { waitUntil: 'domcontentloaded' });
      await page.locator('.task-header [data-task-problem$="needs.yaml"]').waitFor({ timeout: 10000 });
      await shot(page, 'desktop-task-file-problem');
    } finally {
      fs.writeFileSync(file, good);
      await api(B, 'POST', '/reload').catch(() => {});
    }
    await page.goto(`${B}/vantor/web/workspaces/${labWs.key}`, { waitUntil: 'domcontentloaded' });
    await page.locator(`tr[data-task="${needsKey}"]`).waitFor();
    await page.locator('[data-task-problem]').waitFor({ state: 'detached', timeout: 10000 });
  }, 40000);

  await step('workspace page: start-all asks before starting tasks with missing env; stop-all needs something running', async () => {
    await page.goto(`${B}/vantor/web/workspaces/${labWs.key}`, { waitUntil: 'domcontentloaded' });
    await page.locator(`tr[data-task="${needsKey}"]`).waitFor();
    const bulk = page.locator('[data-bulk="workspace"]');
    await page.waitForFunction(() => document.querySelectorAll('tr[data-task] [data-status="running"]').length === 0);
    check(await bulk.getByRole('button', { name: '全部停止' }).isDisabled(), 'stop-all offered with nothing running');
    const messages = [];
    const posts = [];
    const onDialog = (d) => {
      messages.push(d.message());
      d.dismiss().catch(() => {});
    };
    const onReq = (r) => r.url().includes('/vantor/api/bulk') && posts.push(r.postData());
    page.on('dialog', onDialog);
    page.on('request', onReq);
    try {
      await bulk.getByRole('button', { name: '全部启动' }).click();
      for (let i = 0; i < 30 && messages.length === 0; i++) await page.waitForTimeout(100);
      check(messages.length === 1 && messages[0].includes('needs') && messages[0].includes('LAB_ENDPOINT'), `dialogs: ${JSON.stringify(messages)}`);
      await page.waitForTimeout(300);
      check(posts.length === 0, 'start-all went ahead although it was declined');
      check(!(await api(B, 'GET', `/tasks/${enc(clockKey)}`)).running, 'a task started although start-all was declined');
    } finally {
      page.off('dialog', onDialog);
      page.off('request', onReq);
    }
  });

  await step('workspace page: two tasks changing at the same instant, the header counts what the rows show', async () => {
    if (!(await hasEvents(B))) throw new Skip('the daemon has no event stream');
    await page.goto(`${B}/vantor/web/workspaces/${mainWs.key}`, { waitUntil: 'domcontentloaded' });
    await page.locator('main[data-connection="up"]').waitFor();
    const keys = [tickerKey, buildKey];
    const before = {};
    for (const k of keys) {
      await page.locator(`tr[data-task="${k}"]`).waitFor();
      before[k] = await page.locator(`tr[data-task="${k}"]`).getAttribute('data-run');
    }
    try {
      await Promise.all(keys.map((k) => api(B, 'POST', `/tasks/${enc(k)}/restart`)));
      await page.locator(`tr[data-task="${buildKey}"]:not([data-run="${before[buildKey]}"]) [data-status="success"]`).waitFor({ timeout: 15000 });
      await page.locator(`tr[data-task="${tickerKey}"]:not([data-run="${before[tickerKey]}"]) [data-status="running"]`).waitFor({ timeout: 15000 });
      await notePids(B);
      const rows = await page.locator('tr[data-task] [data-status="running"]').count();
      const header = Number(await page.locator('[data-running-count]').getAttribute('data-running-count'));
      check(rows === 1 && header === rows, `header counts ${header} running beside ${rows} running rows`);
      // A running task's duration moves on by itself.
      const cell = page.locator(`tr[data-task="${tickerKey}"] td.nowrap`).last();
      const d1 = await cell.innerText();
      for (let i = 0; i < 30 && (await cell.innerText()) === d1; i++) await page.waitForTimeout(100);
      check((await cell.innerText()) !== d1, `duration stayed at ${d1}`);
    } finally {
      await api(B, 'POST', `/tasks/${enc(tickerKey)}/stop`).catch(() => {});
    }
  }, 40000);

  await step('a task or workspace that does not exist says so, with no retry', async () => {
    await page.goto(`${B}/vantor/web/tasks/${enc(mainWs.key + ':shop:nosuchtask')}`, { waitUntil: 'domcontentloaded' });
    await page.locator('[data-missing]', { hasText: '任务不存在' }).waitFor();
    check((await page.getByRole('button', { name: '重试' }).count()) === 0, 'a retry offered for a task that does not exist');
    await page.goto(`${B}/vantor/web/workspaces/0000nosuchworkspace`, { waitUntil: 'domcontentloaded' });
    await page.locator('[data-missing]', { hasText: '工作区不存在' }).waitFor();
    check((await page.getByRole('button', { name: '重试' }).count()) === 0, 'a retry offered for a workspace that does not exist');
  });

  await step('workspace page: start-all and stop-all in one request each', async () => {
    if (!(await hasEndpoint(B, '/vantor/api/bulk'))) throw new Skip('the daemon has no bulk endpoint');
    const fTicker = `${featureWs.key}:shop:ticker`;
    await page.goto(`${B}/vantor/web/workspaces/${featureWs.key}`, { waitUntil: 'domcontentloaded' });
    await page.locator(`tr[data-task="${fTicker}"]`).waitFor();
    const bulkPosts = [];
    const onReq = (r) => r.url().includes('/vantor/api/bulk') && bulkPosts.push(r.postData());
    page.on('request', onReq);
    try {
      await page.locator('[data-bulk="workspace"]').getByRole('button', { name: '全部启动' }).click();
      await page.locator(`tr[data-task="${fTicker}"] [data-status="running"]`).waitFor({ timeout: 15000 });
      await notePids(B);
      const t = await api(B, 'GET', `/tasks/${enc(fTicker)}`);
      if (t.usage) {
        await page.locator(`tr[data-task="${fTicker}"] [data-usage]`).waitFor({ timeout: 10000 });
        measures.usageShown = true;
      }
      await shot(page, 'desktop-workspace-started');
      await page.locator('[data-bulk="workspace"]').getByRole('button', { name: '全部停止' }).click();
      await page.locator(`tr[data-task="${fTicker}"] [data-status="stopped"]`).waitFor({ timeout: 15000 });
      check(bulkPosts.length === 2, `expected one bulk request per action, saw ${bulkPosts.length}`);
    } finally {
      page.off('request', onReq);
      await api(B, 'POST', `/tasks/${enc(fTicker)}/stop`).catch(() => {});
    }
  }, 45000);

  await step('resources page: links, search and filters', async () => {
    await page.goto(B + '/vantor/web/resources', { waitUntil: 'domcontentloaded' });
    await page.getByRole('heading', { name: '资源', exact: true }).waitFor();
    await page.locator('.link-card', { hasText: 'Ticker home' }).first().waitFor();
    await page.locator('.link-card', { hasText: 'Handbook' }).first().waitFor();
    const cards = await page.locator('.link-card').count();
    check(cards === 4, `expected 4 links (2 per worktree), got ${cards}`);
    await page.getByText('链接 4 个', { exact: false }).waitFor();
    await shot(page, 'desktop-resources');
    await page.getByLabel('访问方式').selectOption('public');
    await page.waitForURL(/access=public/);
    await page.locator('.link-card', { hasText: 'Ticker home' }).first().waitFor({ state: 'detached' });
    check((await page.locator('.link-card').count()) === 2, 'access filter "public" keeps the handbook links');
    await page.getByLabel('访问方式').selectOption('');
    await page.getByPlaceholder('搜索链接名、URL、端口、标签、资源名').fill('18555');
    await page.waitForURL(/q=18555/);
    await page.locator('.link-card', { hasText: 'Handbook' }).first().waitFor({ state: 'detached' });
    check((await page.locator('.link-card', { hasText: 'Ticker home' }).count()) === 2, 'search by port');
    // A link follows the ticker task and leads to its page.
    const toTask = page.locator('.link-card', { hasText: 'Ticker home' }).first().locator('[data-task-link]');
    const linked = await toTask.getAttribute('data-task-link');
    check([tickerKey, `${featureWs.key}:shop:ticker`].includes(linked), `resource links to ${linked}`);
    check((await toTask.getAttribute('href')).endsWith(`/vantor/web/tasks/${enc(linked)}`), `task link ${await toTask.getAttribute('href')}`);
    await page.getByRole('button', { name: '资源', exact: true }).click();
    await page.waitForURL(/view=resources/);
    await page.locator('[data-resource]', { hasText: 'Ticker status page' }).first().waitFor();
    check((await page.locator('[data-resource]').count()) === 2, 'the resources view lists the ticker resource of each worktree');
    const wsTexts = await page.locator('[data-resource] [data-ws]').allInnerTexts();
    check(new Set(wsTexts).size === 2, `the two resource cards name the same workspace: ${wsTexts.join(' | ')}`);
    await checkNoSideScroll(page, 'resources');
    await shot(page, 'desktop-resources-view');
  }, 30000);

  await step('settings page shows the runner name', async () => {
    await page.goto(B + '/vantor/web/settings', { waitUntil: 'domcontentloaded' });
    await page.getByRole('heading', { name: '设置' }).waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('input')].some((i) => i.value === 'e2e-runner'));
    await page.goto(B + '/vantor/web/no/such/page', { waitUntil: 'domcontentloaded' });
    await page.getByText('页面未找到').waitFor();
  });
  await desk.close();

  // ---- standalone shape, phone ----
  const phone = await browser.newContext(PHONE);
  page = await newPage(phone, pageErrors);
  await step('phone: pages fit the width and the bottom bar navigates', async () => {
    await page.goto(B + '/vantor/web/repos', { waitUntil: 'domcontentloaded' });
    await page.locator('.repo-card .ws-row').nth(1).waitFor();
    await checkNoSideScroll(page, 'phone repositories');
    await shot(page, 'phone-repos');
    const bar = page.locator('.bottombar');
    await bar.waitFor({ state: 'visible' });
    check((await bar.locator('.bottom-item').allInnerTexts()).map((s) => s.trim()).join('|') === 'Git 仓库|链接资源|任务', 'bottom bar labels');
    await bar.getByText('任务', { exact: true }).click();
    await page.waitForURL('**/vantor/web/tasks');
    await page.locator(`.task-card[data-task="${buildKey}"]`).waitFor();
    await page.locator(`.task-card[data-task="${buildKey}"]`).getByText(/^ID: \S{6}$/).waitFor();
    await checkNoSideScroll(page, 'phone task list');
    await shot(page, 'phone-tasks');
    await page.goto(`${B}/vantor/web/workspaces/${mainWs.key}`, { waitUntil: 'domcontentloaded' });
    await page.locator(`.task-card[data-task="${tickerKey}"]`).waitFor();
    await checkNoSideScroll(page, 'phone workspace');
    await shot(page, 'phone-workspace');
    await page.goto(B + '/vantor/web/resources', { waitUntil: 'domcontentloaded' });
    await page.locator('.link-card').first().waitFor();
    await checkNoSideScroll(page, 'phone resources');
    await shot(page, 'phone-resources');
  }, 30000);

  await step('phone: the tab row shows every tab', async () => {
    await page.goto(B + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
    await page.getByRole('tab', { name: /失败/ }).waitFor();
    const vw = page.viewportSize().width;
    for (const tab of await page.getByRole('tab').all()) {
      const b = await tab.boundingBox();
      check(b && b.x >= 0 && b.x + b.width <= vw + 1, `tab ${await tab.innerText()} is cut off: ${JSON.stringify(b)}`);
    }
  });

  await step('phone: task page runs a task with live logs', async () => {
    await page.goto(`${B}/vantor/web/tasks/${encodeURIComponent(tickerKey)}`, { waitUntil: 'domcontentloaded' });
    await waitTaskUsable(page);
    await page.locator('.task-buttons .btn-primary', { hasText: '重启' }).click();
    await page.locator('.task-header [data-status="running"]').waitFor({ timeout: 15000 });
    await page.locator('.log-line', { hasText: TICK_PREFIX }).first().waitFor({ timeout: 15000 });
    await page.waitForTimeout(1000);
    await notePids(B);
    await checkNoSideScroll(page, 'phone task page');
    await checkLogFits(page, 'phone task page');
    await shot(page, 'phone-task-running');
    await page.locator('.task-buttons .btn-danger', { hasText: '停止' }).click();
    await page.locator('.task-buttons .btn-primary', { hasText: '重启' }).waitFor({ timeout: 15000 });
    await shot(page, 'phone-task-stopped');
  }, 40000);
  await phone.close();

  await step('a system asking for dark gets a dark page', async () => {
    const dark = await browser.newContext({ ...DESKTOP, colorScheme: 'dark' });
    try {
      const p = await newPage(dark, pageErrors);
      await p.goto(B + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
      await p.locator('tr[data-task]').first().waitFor();
      const bg = await p.evaluate(() => getComputedStyle(document.body).backgroundColor || getComputedStyle(document.documentElement).backgroundColor);
      const card = await p.evaluate(() => getComputedStyle(document.querySelector('.table-card')).backgroundColor);
      const lum = (c) => {
        const [r, g, b] = c.match(/\d+/g).map(Number);
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      check(lum(card) < 80, `card background ${card} (page ${bg}) is not dark`);
      await shot(p, 'desktop-tasks-dark');
    } finally {
      await dark.close();
    }
  });

  await step('daemon-down banner appears within 3 s and goes when the daemon is back', async () => {
    const ctx = await browser.newContext(DESKTOP);
    try {
      const p = await newPage(ctx, pageErrors);
      await p.goto(`${B}/vantor/web/tasks/${enc(tickerKey)}`, { waitUntil: 'domcontentloaded' });
      await waitTaskUsable(p);
      await p.locator('main[data-connection="up"]').waitFor();
      await p.locator('.badge.live-sse').waitFor();
      const port = new URL(B).port;
      await stopDaemon(daemon, 'standalone daemon');
      const down = Date.now();
      await p.locator('.daemon-down').waitFor({ timeout: 3000 });
      measures.daemonDownBannerMs = Date.now() - down;
      const restartBtn = p.locator('.task-buttons button', { hasText: '重启' }).first();
      check(await restartBtn.isDisabled(), 'restart can be pressed while the daemon is away');
      await shot(p, 'desktop-daemon-down');
      daemon = await startDaemon(BIN, ['--runner-config', fx.config, '--web', `127.0.0.1:${port}`], {
        cwd: tmp,
        env: daemonEnv,
        label: 'standalone daemon, again',
      });
      const up = Date.now();
      await p.locator('.daemon-down').waitFor({ state: 'detached', timeout: 5000 });
      measures.daemonBackBannerGoneMs = Date.now() - up;
      check(!(await restartBtn.isDisabled()), 'restart stays disabled after the daemon is back');
      // The task page's own stream, lost with the daemon, is open again.
      await p.locator('.badge.live-sse').waitFor({ timeout: 5000 });
    } finally {
      await ctx.close();
    }
  }, 40000);

  await stopDaemon(daemon, 'standalone daemon');
  daemon = null;

  // ---- host mode ----
  const token = 'runner-token-e2e';
  const returnUrl = 'https://velmora.example.invalid/projects/p1/tasks/t1';
  host = await startFakeHost({
    token,
    catalog: {
      version: 1,
      generation: 7,
      projects: [{ velmoraProjectId: 'p1', name: 'shop', repoRoot: fx.repo }],
      workspaces: [
        { velmoraProjectId: 'p1', velmoraTaskId: 't1', rootDir: fx.feature, label: 'Feature work', branch: 'feature', archived: false },
        { velmoraProjectId: 'p1', velmoraTaskId: 't0', rootDir: path.join(tmp, 'gone'), label: 'Old work', archived: true },
      ],
    },
    contexts: {
      'p1/t1': { velmoraProjectId: 'p1', velmoraTaskId: 't1', scope: 'task', rootDirs: [fx.feature], label: '修复结账页面', returnUrl },
      'p1/': { velmoraProjectId: 'p1', scope: 'project', rootDirs: [] },
    },
  });
  cleanups.push(() => host.close());

  await step('host mode: daemon starts against the host and registers', async () => {
    hostDaemon = await startDaemon(BIN, ['--mode', 'velmora', '--web', '127.0.0.1:0'], {
      cwd: tmp,
      env: { ...daemonEnv, VELMORA_API_BASE: host.base + '/', VELMORA_RUNNER_TOKEN: token },
      label: 'host-mode daemon',
    });
    cleanups.push(() => stopDaemon(hostDaemon, 'host-mode daemon'));
    const reg = await withTimeout(host.firstRegistration(), 10000, 'runtime registration');
    const addr = new URL(hostDaemon.url).host;
    check(reg.listenAddr === addr, `registered ${reg.listenAddr}, daemon is at ${addr}`);
    check(reg.apiPrefix === '/vantor/api' && reg.uiPrefix === '/vantor/velmora', `prefixes ${JSON.stringify(reg)}`);
    check(reg.pid === hostDaemon.pid, `registered pid ${reg.pid}, daemon pid ${hostDaemon.pid}`);
    check(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(reg.startedAt), `startedAt ${reg.startedAt}`);
    check(host.requests.some((r) => r.path === '/catalog'), 'the catalog was fetched');
  }, 30000);

  if (hostDaemon) {
    const H = hostDaemon.url;
    const hws = await api(H, 'GET', '/workspaces');
    const hostFeature = hws.find((w) => w.velmoraTaskId === 't1');
    const hostDesk = await browser.newContext(DESKTOP);
    page = await newPage(hostDesk, pageErrors);

    await step('host mode: project list shape', async () => {
      await page.goto(H + '/', { waitUntil: 'domcontentloaded' });
      check(new URL(page.url()).pathname === '/vantor/velmora/', `root went to ${page.url()}`);
      await page.getByRole('heading', { name: 'Velmora 项目' }).waitFor();
      await page.locator('.brand-runner', { hasText: 'Velmora' }).waitFor();
      const nav = (await page.locator('.sidebar .nav-label').allInnerTexts()).map((s) => s.trim());
      check(nav.includes('Velmora 项目') && nav.includes('运行中任务') && !nav.includes('Git 仓库'), `host navigation ${nav}`);
      await page.getByRole('button', { name: '重新加载 Velmora 项目' }).waitFor();
      const repo = page.locator('.repo-card', { hasText: 'shop' });
      await repo.locator('.badge', { hasText: '1 个 Velmora 任务' }).waitFor();
      await repo.locator('.ws-row', { hasText: '项目根目录' }).waitFor();
      await repo.locator('.ws-row', { hasText: 'Feature work' }).waitFor();
      check((await repo.locator('.ws-row').count()) === 2, 'archived host workspace must not be listed');
      await checkNoSideScroll(page, 'host projects');
      await shot(page, 'host-desktop-projects');
    });

    await step('host mode: task scope page', async () => {
      await page.goto(H + '/vantor/velmora/projects/p1/tasks/t1', { waitUntil: 'domcontentloaded' });
      await page.getByText('Velmora 任务上下文').waitFor();
      await page.getByRole('heading', { name: '修复结账页面' }).waitFor();
      await page.getByText('Project: p1 / Task: t1').waitFor();
      check((await page.getByRole('link', { name: '返回 Velmora' }).getAttribute('href')) === returnUrl, 'return link');
      const view = page.locator('.scope-view');
      check((await view.count()) === 1, `expected one workspace view, got ${await view.count()}`);
      await view.getByText('Feature work').waitFor();
      for (const n of ['ticker', 'build', 'flaky']) await view.locator('.scope-task', { hasText: n }).first().waitFor();
      await shot(page, 'host-desktop-scope');
      await view.getByRole('link', { name: '打开工作区' }).click();
      await page.waitForURL(`**/vantor/velmora/workspaces/${hostFeature.key}`);
      await page.getByText('返回项目列表').first().waitFor();
      await page.locator(`tr[data-task="${hostFeature.key}:shop:ticker"]`).waitFor();
    });

    await step('host mode: running tasks page shows only running tasks', async () => {
      await page.goto(H + '/vantor/velmora/tasks', { waitUntil: 'domcontentloaded' });
      await page.getByRole('heading', { name: '运行中任务' }).waitFor();
      await page.getByText('没有匹配的任务').waitFor();
      check((await page.getByRole('tab').count()) === 0, 'the host task list has no tabs');
      const key = `${hostFeature.key}:shop:ticker`;
      await api(H, 'POST', `/tasks/${encodeURIComponent(key)}/restart`);
      await page.getByRole('button', { name: '刷新' }).click();
      await page.locator(`tr[data-task="${key}"]`).waitFor({ timeout: 10000 });
      check((await page.locator('tr[data-task]').count()) === 1, 'only the running task is listed');
      await notePids(H);
      await shot(page, 'host-desktop-running-tasks');
      await page.locator(`tr[data-task="${key}"]`).getByRole('button', { name: '停止' }).click();
      // The list reloads once after the action, possibly while the task is still stopping; it
      // leaves the list on a later refresh.
      await refreshUntil(page, async () => (await page.locator(`tr[data-task="${key}"]`).count()) === 0, 'stopped task leaves the list');
    }, 30000);
    await hostDesk.close();

    const hostPhone = await browser.newContext(PHONE);
    page = await newPage(hostPhone, pageErrors);
    await step('host mode: phone shapes', async () => {
      await page.goto(H + '/vantor/velmora/', { waitUntil: 'domcontentloaded' });
      await page.locator('.ws-row', { hasText: 'Feature work' }).waitFor();
      const bar = (await page.locator('.bottombar .bottom-item').allInnerTexts()).map((s) => s.trim()).join('|');
      check(bar === 'Velmora 项目|运行中任务', `host bottom bar ${bar}`);
      await checkNoSideScroll(page, 'host phone projects');
      await shot(page, 'host-phone-projects');
      await page.goto(H + '/vantor/velmora/projects/p1/tasks/t1', { waitUntil: 'domcontentloaded' });
      await page.locator('.scope-task').first().waitFor();
      await checkNoSideScroll(page, 'host phone scope');
      await shot(page, 'host-phone-scope');
    });
    await hostPhone.close();
  }

  await step('beyond loopback: the token link opens the UI; the token stays in the tab, streams use tickets', async () => {
    // The loopback address written as an IPv4-mapped IPv6 one: the daemon asks for its token,
    // yet nothing leaves the machine.
    const tokenFile = path.join(tmp, 'web-token');
    fs.writeFileSync(tokenFile, 'e2e0123456789abcdef\n', { mode: 0o600 });
    // A project of its own: two daemons must never share tasks.
    const proj = path.join(tmp, 'tokenproj');
    fs.mkdirSync(path.join(proj, '.vantor', 'tasks'), { recursive: true });
    fs.writeFileSync(path.join(proj, '.vantor', 'project.yaml'), 'name: tok\n');
    fs.writeFileSync(
      path.join(proj, '.vantor', 'tasks', 'a.yaml'),
      'name: a\nversion: 1\nprocesses:\n  - name: main\n    cmd: sleep 30\n',
    );
    let tokenDaemon;
    try {
      tokenDaemon = await startDaemon(BIN, ['--project', proj, '--web', '[::ffff:127.0.0.1]:0'], {
        cwd: tmp,
        env: { ...daemonEnv, VANTOR_TOKEN_FILE: tokenFile },
        label: 'token daemon',
      });
    } catch (e) {
      if (/listen/.test(e.message)) return log('  (no IPv6 here: skipped)');
      throw e;
    }
    const ctx = await browser.newContext(DESKTOP);
    try {
      const tpage = await newPage(ctx, pageErrors);
      const link = tokenDaemon.url;
      check(link.includes('token=e2e0123456789abcdef'), `start-up link: ${link}`);
      const base = link.slice(0, link.indexOf('/vantor/web/'));
      // Without the token the API refuses.
      const bare = await fetch(base + '/vantor/api/tasks');
      check(bare.status === 401, `no token: ${bare.status}`);
      await tpage.goto(link, { waitUntil: 'domcontentloaded' });
      await tpage.getByRole('heading', { name: 'Git 仓库' }).waitFor();
      check(!tpage.url().includes('token'), `the address bar still shows the token: ${tpage.url()}`);
      const cookies = await ctx.cookies();
      check(!cookies.some((c) => c.value.includes('e2e0123')), `a cookie carries the token: ${JSON.stringify(cookies)}`);
      const kept = await tpage.evaluate(() => sessionStorage.getItem('vantor.token'));
      check(kept === 'e2e0123456789abcdef', `token in the tab: ${kept}`);
      // A reload of another page in the same tab keeps working, and the change feed opens with a ticket.
      await tpage.goto(base + '/vantor/web/tasks', { waitUntil: 'domcontentloaded' });
      await tpage.getByRole('heading', { name: '任务列表' }).waitFor();
      await tpage.waitForFunction(() => (window.__streamTrace || []).some((l) => l.includes('ticket=')), null, {
        timeout: 10000,
      });
      await tpage.locator('tr[data-task$=":tok:a"]').waitFor();
      // A link of the older form (?token=) still works, in a new tab.
      const other = await newPage(ctx, pageErrors);
      await other.goto(base + '/vantor/web/?token=e2e0123456789abcdef', { waitUntil: 'domcontentloaded' });
      await other.getByRole('heading', { name: 'Git 仓库' }).waitFor();
      check(!other.url().includes('token'), `second visit: ${other.url()}`);
      await other.close();
    } finally {
      await ctx.close();
      await tokenDaemon.stop(); // it started no task
    }
  });

  await step('no script errors in the pages', async () => {
    // A failed fetch logs a console error by itself; uncaught exceptions are what counts.
    const thrown = pageErrors.filter((e) => e.startsWith('pageerror'));
    if (pageErrors.length) log(`browser console errors:\n  ${pageErrors.join('\n  ')}`);
    check(thrown.length === 0, thrown.join('; '));
  });
} catch (e) {
  results.push({ name: 'setup', status: 'fail', why: e.stack || e.message });
  log(`FAIL  setup: ${e.stack || e.message}`);
} finally {
  for (const c of cleanups.reverse()) await c().catch((e) => log(`cleanup: ${e.message}`));
  clearTimeout(watchdog);
  for (const d of [daemon, hostDaemon]) {
    if (d && d.stderr().trim()) log(`daemon stderr:\n${d.stderr().trim()}`);
  }
  if (!flag('--keep')) fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 3 });
}

const failed = results.filter((r) => r.status === 'fail');
const skipped = results.filter((r) => r.status === 'skip');
console.log('');
console.log(`measured: ${JSON.stringify(measures)}`);
console.log(`screenshots: ${SHOTS}`);
console.log(
  `${results.length - failed.length - skipped.length} passed, ${skipped.length} skipped, ${failed.length} failed in ${((Date.now() - t0) / 1000).toFixed(1)} s`,
);
for (const r of [...skipped, ...failed]) console.log(`  ${r.status}: ${r.name}: ${r.why}`);
process.exit(failed.length ? 1 : 0);
