// Opens UI pages in Debian's chromium through playwright-core and saves
// screenshots at desktop and phone widths under dev/shots/.
//
//   node dev/screenshots.mjs [--base http://127.0.0.1:7788] [--only name,...]
//
// Start `npm run mock` (after `npm run build`) first.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const opt = (n, d) => (args.indexOf(n) >= 0 ? args[args.indexOf(n) + 1] : d);
const BASE = opt('--base', 'http://127.0.0.1:7788');
const ONLY = opt('--only', '').split(',').filter(Boolean);
const OUT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'shots');
fs.mkdirSync(OUT, { recursive: true });

const web = '/vantor/web';
const pages = [
  ['repos', web + '/repos'],
  ['tasks', web + '/tasks'],
  ['tasks-running', web + '/tasks?tab=running&q=w'],
  ['workspace', web + '/workspaces/aa11bb22cc33'],
  ['workspace-none', web + '/workspaces/ddeeff001122'],
  ['task', web + '/tasks/aa11bb22cc33%3Ashop%3Aweb', { wait: 2500 }],
  ['task-error', web + '/tasks/aa11bb22cc33%3Ashop%3Aapi', { wait: 1500 }],
  ['task-big', web + '/tasks/aa11bb22cc33%3Ashop%3Abigbuild', { wait: 2500 }],
  ['resources', web + '/resources'],
  ['resources-res', web + '/resources?view=resources'],
  ['settings', web + '/settings'],
  ['notfound', web + '/nope'],
];

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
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
  // playwright gives every launch a fresh temporary profile (--user-data-dir) of its own.
});
try {
  for (const [vw, w, h, mobile] of [
    ['desktop', 1440, 900, false],
    ['phone', 390, 844, true],
  ]) {
    const ctx = await browser.newContext({ viewport: { width: w, height: h }, isMobile: mobile, hasTouch: mobile, deviceScaleFactor: 1 });
    for (const [name, url, o = {}] of pages) {
      if (ONLY.length && !ONLY.includes(name)) continue;
      const page = await ctx.newPage();
      const errors = [];
      page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(BASE + url, { waitUntil: 'load' });
      await page.waitForTimeout(o.wait ?? 900);
      const file = path.join(OUT, `${name}-${vw}.png`);
      await page.screenshot({ path: file, fullPage: !name.startsWith('task') });
      console.log(file, errors.length ? 'ERRORS: ' + errors.join(' | ') : '');
      await page.close();
    }
    await ctx.close();
  }
} finally {
  await browser.close();
}
