// Builds the project tree the browser tests run the daemon on: a git repository "shop" with a
// second worktree on the branch "feature", tasks that print, finish and fail, env files with
// secret values, and a resource document whose link follows the long-running task.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function git(cwd, ...args) {
  execFileSync('git', args, {
    cwd,
    stdio: ['ignore', 'ignore', 'pipe'],
    timeout: 20000,
    env: {
      ...process.env,
      GIT_AUTHOR_NAME: 'test',
      GIT_AUTHOR_EMAIL: 'test@example.invalid',
      GIT_COMMITTER_NAME: 'test',
      GIT_COMMITTER_EMAIL: 'test@example.invalid',
      GIT_CONFIG_NOSYSTEM: '1',
      HOME: cwd,
    },
  });
}

export const TICK_PREFIX = 'tick line';
// About 61 bytes a line: 200 000 lines make an 11.6 MiB log.
export const BIG_LOG_LINES = 200000;
export const BIG_LOG_PREFIX = 'row';
export const CLOCK_PREFIX = 'clock at';

/**
 * Creates the tree under root and answers its paths. servePort is the port of the lab's "serve"
 * task, which starts listening a while after it starts, so its run is "running" before it is ready.
 */
export function buildFixture(root, { servePort }) {
  const repo = path.join(root, 'shop');
  const feature = path.join(root, 'shop-feature');
  const v = (...p) => path.join(repo, '.vantor', ...p);

  write(v('project.yaml'), 'name: shop\n');
  write(
    v('envs', '000-defaults.env'),
    ['# Defaults of the shop project.', 'GREETING=hello', 'TICK_SLEEP=0.3', 'API_TOKEN=abcdefghij', 'DB_PASSWORD=pw1', ''].join('\n'),
  );
  write(v('envs', '080-secret-local.env'), 'SECRET_API_KEY=supersecretvalue\n');
  write(
    v('tasks', 'ticker.yaml'),
    [
      'name: ticker',
      'description: Prints a numbered line a few times a second until stopped',
      'version: 3',
      'tags: [demo, live, slow]',
      'env:',
      '  required: [GREETING]',
      // The run directory and its vantor.log exist for a moment before the process logs do.
      'cleanup:',
      '  cmds:',
      '    - sleep 1',
      'processes:',
      '  - name: tick',
      '    cmd: |',
      '      n=0',
      `      while true; do n=$((n+1)); echo "${TICK_PREFIX} $n $GREETING"; if [ $((n % 7)) -eq 0 ]; then echo "[WARN] tick $n is a multiple of seven"; fi; sleep "$TICK_SLEEP"; done`,
      '',
    ].join('\n'),
  );
  write(
    v('tasks', 'build.yaml'),
    [
      'name: build',
      'description: A one-shot job that runs two steps and ends',
      'version: 1',
      'tags: [demo]',
      'run:',
      '  cmds:',
      '    - echo "build step 1 of 2"',
      '    - echo "build step 2 of 2"',
      '',
    ].join('\n'),
  );
  write(
    v('tasks', 'flaky.yaml'),
    [
      'name: flaky',
      'description: Fails at once with an error line',
      'version: 1',
      'processes:',
      '  - name: crash',
      '    cmd: |',
      '      echo "error: flaky gives up" >&2; exit 3',
      '',
    ].join('\n'),
  );
  write(
    v('resources.yaml'),
    [
      'version: v1',
      'hosts:',
      '  - id: local',
      '    name: This machine',
      '    hostname: 127.0.0.1',
      'resources:',
      '  - id: ticker-http',
      '    name: Ticker status page',
      '    kind: service',
      '    projectKey: shop',
      '    description: Follows the ticker task',
      '    tags: [demo, status]',
      '    refs:',
      '      - type: vantor-task',
      '        key: shop:ticker',
      '    links:',
      '      - name: Ticker home',
      '        hostRef: local',
      '        port: 18555',
      '        path: /',
      '        access: local',
      '  - id: shop-docs',
      '    name: Shop handbook',
      '    kind: docs',
      '    projectKey: shop',
      '    tags: [docs]',
      '    links:',
      '      - name: Handbook',
      '        url: https://docs.example.invalid/shop',
      '        access: public',
      '',
    ].join('\n'),
  );
  write(path.join(repo, 'README.md'), 'shop\n');
  write(path.join(repo, '.gitignore'), '.vantor/logs/\n');

  git(repo, 'init', '-q', '-b', 'main');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'initial');
  git(repo, 'worktree', 'add', '-q', '-b', 'feature', feature);

  // A second repository for the log and readiness checks, so that the shop's task counts stay put.
  const lab = path.join(root, 'lab');
  const l = (...p) => path.join(lab, '.vantor', ...p);
  write(l('project.yaml'), 'name: lab\n');
  write(
    l('tasks', 'biglog.yaml'),
    [
      'name: biglog',
      'description: Writes a big log and ends',
      'version: 1',
      'processes:',
      '  - name: dump',
      '    cmd: |',
      `      awk 'BEGIN { for (i = 1; i <= ${BIG_LOG_LINES}; i++) printf "${BIG_LOG_PREFIX} %06d lorem ipsum dolor sit amet consectetur adipiscing\\n", i }'`,
      '',
    ].join('\n'),
  );
  write(
    l('tasks', 'needs.yaml'),
    ['name: needs', 'description: Wants a value nobody sets', 'version: 1', 'env:', '  required: [LAB_ENDPOINT]', 'processes:', '  - name: wait', '    cmd: sleep 30', ''].join('\n'),
  );
  write(
    l('tasks', 'clock.yaml'),
    [
      'name: clock',
      'description: Prints the time in milliseconds five times a second',
      'version: 1',
      'processes:',
      '  - name: clock',
      '    cmd: |',
      `      while true; do echo "${CLOCK_PREFIX} $(date +%s%3N)"; sleep 0.2; done`,
      '',
    ].join('\n'),
  );
  write(
    l('tasks', 'serve.yaml'),
    [
      'name: serve',
      'description: Answers HTTP on its port after a slow start',
      'version: 1',
      'processes:',
      '  - name: http',
      `    ports: [${servePort}]`,
      '    cmd: |',
      `      sleep 2; exec ${process.execPath} -e "require('http').createServer((q, s) => s.end('serve ok')).listen(${servePort}, '127.0.0.1')"`,
      '',
    ].join('\n'),
  );
  write(path.join(lab, '.gitignore'), '.vantor/logs/\n');
  git(lab, 'init', '-q', '-b', 'main');
  git(lab, 'add', '-A');
  git(lab, 'commit', '-q', '-m', 'initial');

  const config = path.join(root, 'vantor.yaml');
  write(config, ['runner:', '  name: e2e-runner', 'repos:', `  - rootDir: ${repo}`, `  - rootDir: ${lab}`, ''].join('\n'));
  return { root, repo, feature, lab, config, servePort };
}
