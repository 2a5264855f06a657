// A throwaway mock of the daemon's HTTP API for looking at the UI without the
// real daemon: fixture JSON for every endpoint the UI calls, a live event
// stream, raw logs, and the built bundle under /vantor/web and /vantor/velmora.
//
//   node dev/mock-server.mjs [--port 7788] [--host-mode] [--no-sse]
//
// --host-mode redirects "/" to /vantor/velmora/ and enables the scope endpoint;
// --no-sse makes the event stream fail so the UI falls back to polling.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const PORT = Number(opt('--port', '7788'));
const HOST_MODE = args.includes('--host-mode');
const NO_SSE = args.includes('--no-sse');
const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');

const now = () => new Date();
const iso = (d) => d.toISOString().replace('Z', '+00:00');
const ago = (ms) => iso(new Date(Date.now() - ms));
const MIN = 60_000;

const runner = {
  baseVersion: '0.3.0',
  buildTime: '2024-03-09T12:00:00Z',
  commit: 'abc1234',
  hostname: 'dev-box',
  name: 'dev-laptop',
  pid: 4242,
  startedAt: ago(90 * MIN),
  variant: 'release',
  version: '0.3.0+abc1234',
};

const repos = [
  { key: '/home/dev/src/infra/.git', name: 'infra', rootDir: '/home/dev/src/infra', workspacesCount: 1 },
  { key: 'dir:/home/dev/scratch', name: 'scratch', rootDir: '/home/dev/scratch', workspacesCount: 0 },
  { key: '/home/dev/src/shop/.git', name: 'shop', rootDir: '/home/dev/src/shop', workspacesCount: 4 },
];

const workspaces = [
  { key: '1a2b3c4d5e6f', repoKey: '/home/dev/src/infra/.git', rootDir: '/home/dev/src/infra', head: 'e4f5a6b7c8d9e0f1', branch: 'main', hasRunner: true },
  { key: 'aa11bb22cc33', repoKey: '/home/dev/src/shop/.git', rootDir: '/home/dev/src/shop', head: '0123456789abcdef', branch: 'main', hasRunner: true },
  { key: 'dd44ee55ff66', repoKey: '/home/dev/src/shop/.git', rootDir: '/home/dev/src/shop-wt/feat-login', head: 'fedcba9876543210', branch: 'feat/login', hasRunner: true, velmoraTaskId: HOST_MODE ? 'T-17' : undefined },
  { key: '778899aabbcc', repoKey: '/home/dev/src/shop/.git', rootDir: '/home/dev/src/shop-wt/hotfix', head: '1111222233334444', detached: true, hasRunner: true },
  { key: 'ddeeff001122', repoKey: '/home/dev/src/shop/.git', rootDir: '/home/dev/src/shop-wt/docs-only', head: '5555666677778888', branch: 'docs' },
].map((w) => JSON.parse(JSON.stringify(w)));

const projects = {
  aa11bb22cc33: [
    { key: 'shop', name: 'shop', rootDir: '/home/dev/src/shop', tasksCount: 6 },
    { key: 'tools', name: 'tools', rootDir: '/home/dev/src/shop/tools', tasksCount: 1 },
  ],
  dd44ee55ff66: [{ key: 'shop', name: 'shop', rootDir: '/home/dev/src/shop-wt/feat-login', tasksCount: 2 }],
  '778899aabbcc': [],
  '1a2b3c4d5e6f': [{ key: 'infra', name: 'infra', rootDir: '/home/dev/src/infra', tasksCount: 1 }],
};

function mkTask(ws, project, name, extra = {}) {
  const key = `${ws}:${project}:${name}`;
  const root = workspaces.find((w) => w.key === ws).rootDir;
  return {
    key,
    name,
    project,
    running: false,
    status: 'stopped',
    sourcePath: `${root}/.vantor/tasks/${name}.yaml`,
    version: 'v1-' + name.length,
    workdir: root,
    ...extra,
  };
}

const runDir = (ws, name, id) => `${workspaces.find((w) => w.key === ws).rootDir}/.vantor/logs/${name}/${id}`;

const tasks = [
  mkTask('aa11bb22cc33', 'shop', 'web', {
    description: 'Next.js dev server for the storefront',
    running: true,
    status: 'running',
    ready: true,
    readyAt: ago(124 * MIN),
    declaredProcesses: [
      { name: 'web', ports: [3000] },
      { name: 'storybook', ports: [6006, 6007] },
    ],
    httpProbes: [{ name: 'home', url: 'http://127.0.0.1:3000/healthz' }],
    runId: '20240309-150500.000000001',
    startedAt: ago(125 * MIN),
    stoppedAt: ago(300 * MIN),
    logDir: runDir('aa11bb22cc33', 'web', '20240309-150500.000000001'),
    tags: ['frontend', 'dev', 'node', 'ui', 'public', 'next', 'extra'],
    processes: [
      { cmd: 'pnpm dev --port 3000', name: 'web', pid: 31337, ports: [3000], startedAt: ago(125 * MIN), stdoutLog: 'web.stdout.log', stderrLog: 'web.stderr.log' },
      { cmd: 'pnpm storybook', name: 'storybook', pid: 31338, ports: [6006, 6007], startedAt: ago(125 * MIN), stdoutLog: 'storybook.stdout.log', stderrLog: 'storybook.stderr.log' },
    ],
  }),
  mkTask('aa11bb22cc33', 'shop', 'api', {
    description: 'Go API with hot reload',
    running: true,
    status: 'error',
    lastError: 'port 8080 not ready: dial tcp 127.0.0.1:8080: connect: connection refused',
    keepAliveForever: true,
    runId: '20240309-140000.000000002',
    startedAt: ago(40 * MIN),
    logDir: runDir('aa11bb22cc33', 'api', '20240309-140000.000000002'),
    tags: ['backend', 'go'],
    processes: [{ cmd: 'air', name: 'api', pid: 4100, ports: [8080], startedAt: ago(40 * MIN), stdoutLog: 'api.stdout.log', stderrLog: 'api.stderr.log' }],
  }),
  mkTask('aa11bb22cc33', 'shop', 'migrate', {
    description: 'Apply database migrations',
    status: 'done',
    runId: '20240308-090000.000000003',
    startedAt: ago(26 * 60 * MIN),
    stoppedAt: ago(26 * 60 * MIN - 3 * MIN),
    logDir: runDir('aa11bb22cc33', 'migrate', '20240308-090000.000000003'),
    tags: ['db'],
  }),
  mkTask('aa11bb22cc33', 'shop', 'db', { description: 'Postgres in docker', tags: ['db', 'docker'] }),
  mkTask('aa11bb22cc33', 'shop', 'bigbuild', {
    description: 'A build with a very long log (200 000 lines)',
    status: 'done',
    runId: '20240309-100000.000000004',
    startedAt: ago(5 * 60 * MIN),
    stoppedAt: ago(4 * 60 * MIN),
    logDir: runDir('aa11bb22cc33', 'bigbuild', '20240309-100000.000000004'),
    tags: ['ci'],
  }),
  mkTask('aa11bb22cc33', 'shop', 'worker', {
    description: 'Background job worker',
    running: true,
    status: 'starting',
    runId: '20240309-160000.000000005',
    startedAt: ago(0.2 * MIN),
    logDir: runDir('aa11bb22cc33', 'worker', '20240309-160000.000000005'),
  }),
  mkTask('aa11bb22cc33', 'tools', 'lint', { description: 'Lint all packages', tags: ['ci'] }),
  mkTask('dd44ee55ff66', 'shop', 'web', { description: 'Storefront on the feature branch', tags: ['frontend'] }),
  mkTask('dd44ee55ff66', 'shop', 'e2e', {
    description: 'Playwright e2e suite',
    status: 'stopping',
    running: true,
    runId: '20240309-155000.000000006',
    startedAt: ago(12 * MIN),
    logDir: runDir('dd44ee55ff66', 'e2e', '20240309-155000.000000006'),
  }),
  mkTask('1a2b3c4d5e6f', 'infra', 'tunnel', { description: 'SSH tunnel to the staging db' }),
];
const taskByKey = new Map(tasks.map((t) => [t.key, t]));

// Log files per task: name -> { text, modTime }.
const logs = new Map();
function setLog(key, name, text, mod = now()) {
  if (!logs.has(key)) logs.set(key, new Map());
  logs.get(key).set(name, { text, modTime: mod });
}
const webKey = 'aa11bb22cc33:shop:web';
setLog(webKey, 'vantor.log', 'vantor: starting web\nvantor: port 3000 ready\n');
setLog(webKey, 'state.json', '{"status":"running"}\n');
setLog(webKey, 'web.stdout.log', Array.from({ length: 120 }, (_, i) => i % 17 === 5 ? `[WARN] slow compile of page /p/${i} (1.2s)` : i % 29 === 7 ? `[ERROR] failed to fetch /api/cart: 502` : `  ✓ compiled /page-${i} in ${(i % 9) * 37}ms`).join('\n') + '\n');
setLog(webKey, 'web.stderr.log', 'warn - fast refresh had to perform a full reload\n');
setLog(webKey, 'storybook.stdout.log', 'storybook started on :6006\n');
setLog(webKey, 'storybook.stderr.log', '');
const apiKey = 'aa11bb22cc33:shop:api';
setLog(apiKey, 'vantor.log', 'vantor: starting api\nvantor: port 8080 not ready: dial tcp 127.0.0.1:8080: connect: connection refused\nvantor: keep alive forever after failure\n');
setLog(apiKey, 'api.stdout.log', 'building...\nrunning...\n');
setLog(apiKey, 'api.stderr.log', 'panic: runtime error: invalid memory address or nil pointer dereference\n');
setLog('aa11bb22cc33:shop:migrate', 'vantor.log', 'vantor: running migrate\napplied 12 migrations\nvantor: done\n');
const bigLines = [];
for (let i = 1; i <= 200000; i++) {
  bigLines.push(i % 1000 === 0 ? `[WARN] step ${i}: cache miss` : `step ${i}: compiling module_${i % 997}.ts ... ok`);
}
setLog('aa11bb22cc33:shop:bigbuild', 'build.stdout.log', bigLines.join('\n') + '\n');
setLog('aa11bb22cc33:shop:bigbuild', 'vantor.log', 'vantor: build\n');
setLog('aa11bb22cc33:shop:worker', 'vantor.log', 'vantor: starting worker\n');
setLog('dd44ee55ff66:shop:e2e', 'e2e.stdout.log', 'Running 48 tests using 2 workers\n');

// The running web task keeps writing.
let tick = 0;
setInterval(() => {
  const t = taskByKey.get(webKey);
  if (!t.running) return;
  tick++;
  const f = logs.get(webKey).get('web.stdout.log');
  const line = tick % 7 === 0 ? `[WARN] tick ${tick}: memory 512MB` : `GET /products?page=${tick} 200 in ${10 + (tick % 50)}ms`;
  f.text += line + '\n';
  f.modTime = now();
}, 1000);

function logFiles(key) {
  const m = logs.get(key);
  const t = taskByKey.get(key);
  if (!m || !t?.logDir) return [];
  return [...m.entries()]
    .map(([name, f]) => ({ modTime: iso(f.modTime), name, size: Buffer.byteLength(f.text) }))
    .sort((a, b) => (a.name < b.name ? -1 : 1));
}

function logTail(key, name, offset) {
  const f = logs.get(key)?.get(name);
  if (!f) return null;
  const buf = Buffer.from(f.text);
  const size = buf.length;
  const start = offset <= size ? offset : 0;
  const piece = buf.subarray(start);
  const r = { file: name, offset: start, nextOffset: start + piece.length, text: piece.toString('utf8') };
  if (offset > size) r.truncated = true;
  r.eof = true;
  return r;
}

const readiness = {
  'aa11bb22cc33:shop:web': { taskName: 'web', ready: true, status: 'ready' },
  'aa11bb22cc33:shop:api': { taskName: 'api', ready: false, status: 'missing_secret', reasons: ['missing_secret', 'missing_required'], missing: ['DB_URL', 'SECRET_STRIPE_KEY'], missingRequired: ['DB_URL'], missingSecrets: ['SECRET_STRIPE_KEY'] },
  'aa11bb22cc33:shop:migrate': { taskName: 'migrate', ready: true, status: 'warning', reasons: ['env_load_warning'], warnings: ['failed to replay env file: /home/dev/src/shop/.vantor/envs/local.env'] },
  'aa11bb22cc33:shop:db': { taskName: 'db', ready: false, status: 'missing_required', missing: ['PGDATA'], missingRequired: ['PGDATA'] },
  'aa11bb22cc33:shop:bigbuild': { taskName: 'bigbuild', ready: true, status: 'ready' },
  'aa11bb22cc33:shop:worker': { taskName: 'worker', ready: true, status: 'ready' },
  'aa11bb22cc33:tools:lint': { taskName: 'lint', ready: true, status: 'ready' },
};

function explain(t) {
  const r = readiness[t.key] ?? { taskName: t.name, ready: true, status: 'ready' };
  const vars = [
    { name: 'API_URL', value: 'http://127.0.0.1:8080', displayValue: 'http://127.0.0.1:8080', secret: false, required: true, finalSource: '/home/dev/src/shop/.vantor/envs/010-local.env', history: ['/home/dev/src/shop/.vantor/envs/000-defaults.env', '/home/dev/src/shop/.vantor/envs/010-local.env'], overridden: true },
    { name: 'DB_URL', secret: false, required: true, overridden: false },
    { name: 'NODE_ENV', value: 'development', displayValue: 'development', secret: false, required: false, finalSource: '/home/dev/src/shop/.vantor/envs/000-defaults.env', history: ['/home/dev/src/shop/.vantor/envs/000-defaults.env'], overridden: false },
    { name: 'PROJECT_ROOT', value: '/home/dev/src/shop', displayValue: '/home/dev/src/shop', secret: false, required: false, finalSource: 'builtin', history: ['builtin'], overridden: false },
    { name: 'SECRET_STRIPE_KEY', secret: true, required: true, overridden: false },
    { name: 'SECRET_SESSION', displayValue: '<redacted>', secret: true, required: false, finalSource: '/home/dev/src/shop/.vantor/envs/020-secrets.env', history: ['/home/dev/src/shop/.vantor/envs/020-secrets.env'], overridden: false },
    { name: 'STAGE', value: 'dev', displayValue: 'dev', secret: false, required: false, finalSource: 'override', history: ['/home/dev/src/shop/.vantor/envs/000-defaults.env', 'override'], overridden: true },
  ];
  for (let i = 0; i < 20; i++) vars.push({ name: `FEATURE_FLAG_${String(i).padStart(2, '0')}`, value: i % 2 ? 'on' : 'off', displayValue: i % 2 ? 'on' : 'off', secret: false, required: false, finalSource: '/home/dev/src/shop/.vantor/envs/030-flags.env', history: ['/home/dev/src/shop/.vantor/envs/030-flags.env'], overridden: false });
  return {
    ...r,
    configPath: t.sourcePath,
    summary: { taskName: t.name, ready: r.ready, status: r.status, reasons: r.reasons, processCount: (t.processes ?? []).length, selectorCount: 2, layerCount: 4, variableCount: vars.length, missingCount: (r.missing ?? []).length },
    context: { autoDirs: ['envs'], includeSets: ['envsets/${STAGE}.env'], resolvedIncludeSets: ['/home/dev/src/shop/.vantor/envsets/dev.env'], required: ['API_URL', 'DB_URL', 'SECRET_STRIPE_KEY'] },
    selectors: [
      { name: 'STAGE', value: 'dev', source: '/home/dev/src/shop/.vantor/envs/000-defaults.env', kind: 'ordered-env-selector' },
      { name: 'REGION', source: '', kind: 'path-selector' },
    ],
    layers: [
      { kind: 'project-env', path: '/home/dev/src/shop/.vantor/envs/000-defaults.env', loaded: true },
      { kind: 'project-env', path: '/home/dev/src/shop/.vantor/envs/010-local.env', loaded: true },
      { kind: 'include-set', path: '/home/dev/src/shop/.vantor/envsets/dev.env', loaded: true },
      { kind: 'task-auto-dir', path: '/home/dev/src/shop/.vantor/tasks/envs/web.env', loaded: true },
    ],
    variables: vars,
  };
}

function envSnap(t, next) {
  const base = { API_URL: 'http://127.0.0.1:8080', GITHUB_TOKEN: 'ghp_abcdefghijklmnop', DB_PASSWORD: 'pw1', NODE_ENV: 'development', PROJECT_ROOT: '/home/dev/src/shop', SECRET_SESSION: '<redacted>', STAGE: 'dev' };
  return {
    runId: next ? (t.runId ? t.runId + ' (next)' : 'next') : t.runId,
    updatedAt: iso(now()),
    base,
    processes: (t.processes ?? [{ name: t.name }]).map((p) => ({ name: p.name, env: { ...base, PORT: String(p.ports?.[0] ?? 0), app_secret: 'xyzzy-very-long' } })),
  };
}

const resources = [
  { id: 'aa11bb22cc33::storefront', localId: 'storefront', name: 'Storefront', kind: 'service', projectKey: 'shop', workspaceKey: 'aa11bb22cc33', repoKey: '/home/dev/src/shop/.git', rootDir: '/home/dev/src/shop', description: 'The customer-facing web shop', tags: ['frontend', 'ui'], status: 'running', sourcePath: '/home/dev/src/shop/.vantor/resources.yaml', refs: [{ type: 'vantor-task', key: 'web', resolvedKey: webKey }], links: [
    { name: 'Home', url: 'http://127.0.0.1:3000/', access: 'local', openable: true, source: 'declared' },
    { name: 'LAN preview', url: 'http://192.168.1.20:3000/', access: 'lan', openable: true, source: 'declared', description: 'Open from a phone on the same network' },
    { name: 'storybook:6006', url: 'http://127.0.0.1:6006/', openable: true, source: 'task-port', description: 'Derived from running process port' },
  ] },
  { id: 'aa11bb22cc33::api', localId: 'api', name: 'Shop API', kind: 'service', projectKey: 'shop', workspaceKey: 'aa11bb22cc33', rootDir: '/home/dev/src/shop', tags: ['backend'], status: 'error', links: [
    { name: 'Health', url: 'http://127.0.0.1:8080/healthz', openable: true, source: 'task-probe', description: 'Derived from task HTTP probe' },
    { name: 'api:8080', url: 'http://127.0.0.1:8080/', openable: true, source: 'task-port', description: 'Derived from running process port' },
  ] },
  { id: 'aa11bb22cc33::db', localId: 'db', name: 'Postgres', kind: 'database', projectKey: 'shop', workspaceKey: 'aa11bb22cc33', rootDir: '/home/dev/src/shop', description: 'Local database', tags: ['db'], status: 'stopped', links: [
    { name: 'psql', url: 'postgres://db.local:5432/shop', access: 'local', openable: false, source: 'declared', description: 'user shop / ask the team for the password' },
  ] },
  { id: 'aa11bb22cc33::docs', localId: 'docs', name: 'Team docs', kind: 'document', workspaceKey: 'aa11bb22cc33', rootDir: '/home/dev/src/shop', tags: ['docs'], status: 'declared', links: [
    { name: 'Runbook', url: 'https://wiki.example.com/shop/runbook', access: 'public', openable: true, source: 'declared' },
    { name: 'Grafana', url: 'https://grafana.internal:3443/d/shop', access: 'vpn', openable: true, source: 'declared' },
  ] },
  { id: '1a2b3c4d5e6f::staging-db', localId: 'staging-db', name: 'Staging DB tunnel', projectKey: 'infra', workspaceKey: '1a2b3c4d5e6f', rootDir: '/home/dev/src/infra', tags: ['db', 'staging'], status: 'unknown', links: [] },
];

function matchesQ(r, q) {
  if (!q) return true;
  const hay = [r.id, r.localId, r.name, r.kind, r.projectKey, r.workspaceKey, r.description, ...(r.tags ?? []), ...(r.links ?? []).flatMap((l) => [l.name, l.url, l.description, l.access, l.source])].filter(Boolean).join('\n').toLowerCase();
  return hay.includes(q.toLowerCase());
}

function scope(projectId, taskId) {
  const views = [
    { workspaceKey: 'aa11bb22cc33', velmoraProjectId: 'P-1', rootDir: '/home/dev/src/shop', label: 'shop main', branch: 'main', tasks: tasks.filter((t) => t.key.startsWith('aa11bb22cc33:')) },
    { workspaceKey: 'dd44ee55ff66', velmoraProjectId: 'P-1', velmoraTaskId: 'T-17', rootDir: '/home/dev/src/shop-wt/feat-login', branch: 'feat/login', tasks: tasks.filter((t) => t.key.startsWith('dd44ee55ff66:')) },
    { velmoraProjectId: 'P-1', velmoraTaskId: 'T-18', rootDir: '/home/dev/src/shop-wt/not-scanned', label: 'T-18 payment retries', tasks: [] },
  ].filter((v) => (!projectId || v.velmoraProjectId === projectId) && (!taskId || v.velmoraTaskId === taskId));
  return {
    catalog: { version: 1, generation: 7, projects: [], workspaces: [] },
    context: { velmoraProjectId: projectId, velmoraTaskId: taskId || undefined, scope: taskId ? 'task' : 'project', rootDirs: null, label: taskId ? 'T-17 login with passkeys' : undefined, returnUrl: 'http://127.0.0.1:9/velmora' },
    workspaces: views,
  };
}

// ---- HTTP ----

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  res.end(type === 'application/json' ? JSON.stringify(body) + '\n' : body);
}
const fail = (res, status, msg) => send(res, status, msg + '\n', 'text/plain; charset=utf-8');

function withLogURL(t) {
  return { ...t, logURLBase: `/vantor/logs/${t.key}/` };
}

function stream(req, res, key, file) {
  if (NO_SSE) return fail(res, 500, 'streaming unsupported');
  const t0 = taskByKey.get(key);
  if (!t0) return fail(res, 400, 'task not found');
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive', 'X-Accel-Buffering': 'no' });
  let lastState = '';
  let lastFiles = '';
  let offset = 0;
  const ev = (name, data) => res.write(`event: ${name}\n` + data.split('\n').map((l) => 'data: ' + l).join('\n') + '\n\n');
  const poll = () => {
    const t = taskByKey.get(key);
    if (!t) return res.end();
    const s = JSON.stringify(withLogURL(t));
    if (s !== lastState) ev('task_state', (lastState = s));
    const f = JSON.stringify(logFiles(key));
    if (f !== lastFiles) ev('log_files', (lastFiles = f));
    if (file && t.logDir) {
      const tail = logTail(key, file, offset);
      if (tail) {
        offset = tail.nextOffset;
        if (tail.truncated || tail.text) ev('log_append', JSON.stringify(tail));
      }
    }
    res.write(': ping\n\n');
  };
  poll();
  const id = setInterval(poll, 500);
  req.on('close', () => clearInterval(id));
}

function handleTask(req, res, url, key, action) {
  const t = taskByKey.get(key);
  if (!t) return fail(res, 404, 'not found');
  const q = url.searchParams;
  if (req.method === 'POST') {
    if (action === 'stop') {
      t.status = 'stopping';
      setTimeout(() => Object.assign(t, { status: 'stopped', running: false, ready: undefined, readyAt: undefined, stoppedAt: iso(now()), lastError: undefined }), 1200);
      return send(res, 200, t);
    }
    if (action === 'restart' || action === 'run') {
      const id = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').replace(/\..*/, '') + '.000000009';
      Object.assign(t, { status: 'starting', running: false, ready: undefined, readyAt: undefined, lastError: undefined, runId: id, startedAt: iso(now()) });
      setTimeout(() => {
        t.logDir = t.logDir ?? runDir(t.key.split(':')[0], t.name, id);
        if (!logs.has(t.key)) setLog(t.key, 'vantor.log', `vantor: starting ${t.name}\n`);
        logs.get(t.key).get('vantor.log') && (logs.get(t.key).get('vantor.log').text += `vantor: restarted at ${iso(now())}\n`);
        Object.assign(t, { status: 'running', running: true });
        // Ready a while after running, the way a real run's ports and probes pass.
        setTimeout(() => t.running && Object.assign(t, { ready: true, readyAt: iso(now()) }), 3000);
      }, 1500);
      return send(res, 200, t);
    }
    if (action === 'reload') return send(res, 200, t);
    return fail(res, 404, 'not found');
  }
  if (req.method !== 'GET') return fail(res, 405, 'method not allowed');
  switch (action) {
    case '':
      return send(res, 200, withLogURL(t));
    case 'logs':
      return send(res, 200, logFiles(key));
    case 'log-tail': {
      const file = (q.get('file') ?? '').trim();
      if (!file) return fail(res, 400, 'missing file');
      const off = Number(q.get('offset') ?? '0');
      if (!Number.isInteger(off) || off < 0) return fail(res, 400, 'bad offset');
      const tail = logTail(key, file, off);
      return tail ? send(res, 200, tail) : fail(res, 404, 'not found');
    }
    case 'stream':
      return stream(req, res, key, (q.get('file') ?? '').trim());
    case 'source':
      return send(res, 200, `name: ${t.name}\ndescription: ${t.description ?? ''}\ntags: [${(t.tags ?? []).join(', ')}]\nprocesses:\n${(t.processes ?? [{ name: t.name, cmd: 'make ' + t.name }]).map((p) => `  - name: ${p.name}\n    cmd: ${p.cmd}\n`).join('')}required: [API_URL, DB_URL, SECRET_STRIPE_KEY]\n`, 'text/plain; charset=utf-8');
    case 'envs':
      return t.running ? send(res, 200, envSnap(t, false)) : fail(res, 409, 'task not running');
    case 'envs-next':
      return send(res, 200, envSnap(t, true));
    case 'readiness':
      return send(res, 200, readiness[key] ?? { taskName: t.name, ready: true, status: 'ready' });
    case 'explain':
      return send(res, 200, explain(t));
    default:
      return fail(res, 404, 'not found');
  }
}

function api(req, res, url) {
  const p = url.pathname.slice('/vantor/api'.length);
  const q = url.searchParams;
  const seg = p.split('/').filter(Boolean).map(decodeURIComponent);
  setTimeout(() => route(), 60); // a little latency makes loading states visible
  function route() {
    if (p === '/runner') return send(res, 200, runner);
    if (p === '/repos') return send(res, 200, repos);
    if (seg[0] === 'repos' && seg.length >= 2) {
      if (seg[2] === 'refresh') return send(res, 200, { ok: true });
      if (seg[2] === 'workspaces') return send(res, 200, workspaces.filter((w) => w.repoKey === seg[1]));
      const r = repos.find((x) => x.key === seg[1]);
      return r ? send(res, 200, r) : fail(res, 404, 'not found');
    }
    if (p === '/workspaces') {
      const rk = q.get('repoKey');
      return send(res, 200, workspaces.filter((w) => !rk || w.repoKey === rk).sort((a, b) => (a.rootDir < b.rootDir ? -1 : 1)));
    }
    if (seg[0] === 'workspaces') {
      const ws = workspaces.find((w) => w.key === seg[1]);
      if (seg[2] === 'refresh') return send(res, 200, { ok: true });
      if (seg.length === 2) return ws ? send(res, 200, ws) : fail(res, 404, 'not found');
      if (seg[2] === 'projects' && seg.length === 3) return send(res, 200, projects[seg[1]] ?? []);
      if (seg[2] === 'projects' && seg[4] === 'tasks' && seg.length === 5)
        return send(res, 200, tasks.filter((t) => t.key.startsWith(`${seg[1]}:${seg[3]}:`)).map(withLogURL));
      return fail(res, 404, 'not found');
    }
    if (p === '/tasks') {
      const wk = q.get('workspaceKey') ?? '';
      const pk = q.get('projectKey') ?? '';
      return send(res, 200, tasks.filter((t) => (!wk || t.key.startsWith(wk + ':')) && (!pk || t.project === pk)).map(withLogURL));
    }
    if (p === '/tasks-readiness') {
      const wk = q.get('workspaceKey') ?? '';
      const out = {};
      for (const [k, v] of Object.entries(readiness)) if (!wk || k.startsWith(wk + ':')) out[k] = v;
      return send(res, 200, out);
    }
    if (seg[0] === 'tasks' && seg.length >= 2) return handleTask(req, res, url, seg[1], seg[2] ?? '');
    if (p === '/reload') return req.method === 'POST' ? send(res, 200, { ok: true }) : fail(res, 405, 'method not allowed');
    if (p === '/resources') {
      const wk = q.get('workspaceKey') ?? '';
      const pk = q.get('projectKey') ?? '';
      const qq = (q.get('q') ?? '').trim();
      return send(res, 200, resources.filter((r) => (!wk || r.workspaceKey === wk) && (!pk || r.projectKey === pk) && matchesQ(r, qq)));
    }
    if (p === '/velmora/scope') {
      if (!HOST_MODE) return fail(res, 503, 'velmora host not configured');
      return send(res, 200, scope(q.get('projectId') ?? '', q.get('taskId') ?? ''));
    }
    return fail(res, 404, 'not found');
  }
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function ui(req, res, mount, pathname) {
  let rest = pathname.slice(mount.length) || '/';
  if (rest.includes('..')) return fail(res, 400, 'bad path');
  let name = path.posix.normalize('/' + rest).slice(1) || 'index.html';
  let file = path.join(DIST, name);
  if (!fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    name = 'index.html';
    file = path.join(DIST, name);
  }
  if (!fs.existsSync(file)) return fail(res, 404, '404 page not found');
  res.writeHead(200, {
    'Content-Type': types[path.extname(name)] ?? 'application/octet-stream',
    'Cache-Control': name.startsWith('assets/') ? 'public, max-age=31536000, immutable' : 'no-store',
  });
  fs.createReadStream(file).pipe(res);
}

const uiPrefix = HOST_MODE ? '/vantor/velmora' : '/vantor/web';

http
  .createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const p = url.pathname;
    if (p === '/' || p === '/vantor' || p === '/vantor/') {
      res.writeHead(302, { Location: uiPrefix + '/' });
      return res.end();
    }
    if (p.startsWith('/vantor/api/')) return api(req, res, url);
    if (p.startsWith('/vantor/logs/')) {
      const rest = p.slice('/vantor/logs/'.length);
      const i = rest.indexOf('/');
      const tail = i > 0 ? logs.get(decodeURIComponent(rest.slice(0, i)))?.get(decodeURIComponent(rest.slice(i + 1))) : null;
      return tail ? send(res, 200, tail.text, 'text/plain; charset=utf-8') : fail(res, 404, 'not found');
    }
    if (p === '/vantor/web' || p === '/vantor/velmora') {
      res.writeHead(301, { Location: p + '/' });
      return res.end();
    }
    if (p.startsWith('/vantor/web/')) return ui(req, res, '/vantor/web', p);
    if (p.startsWith('/vantor/velmora/')) return ui(req, res, '/vantor/velmora', p);
    return fail(res, 404, '404 page not found');
  })
  .listen(PORT, '127.0.0.1', () => {
    console.log(`mock vantor: http://127.0.0.1:${PORT}${uiPrefix}/ (host mode ${HOST_MODE}, sse ${!NO_SSE})`);
  });
