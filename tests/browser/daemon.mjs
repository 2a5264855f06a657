// Starts the real daemon as a child process and ends it again: SIGTERM, then SIGKILL.
import { spawn } from 'node:child_process';

const WEB_LINE = /^vantor: web: (http:\/\/\S+)\s*$/m;

/** Starts bin with args and resolves once it printed its web address. */
export function startDaemon(bin, args, { env = process.env, cwd, timeoutMs = 20000, label = 'vantor' } = {}) {
  const child = spawn(bin, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => {
    stderr += c;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${label}: no web line within ${timeoutMs} ms; stderr:\n${stderr}`));
    }, timeoutMs);
    child.stdout.on('data', (c) => {
      stdout += c;
      const m = WEB_LINE.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(m[1].replace(/\/+$/, ''));
      }
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${label}: exited early (code ${code}, signal ${signal}); stderr:\n${stderr}`));
    });
  });

  const daemon = {
    child,
    pid: child.pid,
    url: '',
    stdout: () => stdout,
    stderr: () => stderr,
    exited,
    /** Ends the daemon: SIGTERM, and SIGKILL when it is still there after graceMs. */
    async stop(graceMs = 8000) {
      if (child.exitCode !== null || child.signalCode !== null) return { killed: false, ...(await exited) };
      child.kill('SIGTERM');
      const first = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), graceMs))]);
      if (first) return { killed: false, ...first };
      child.kill('SIGKILL');
      const second = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 3000))]);
      return { killed: true, ...(second ?? { code: null, signal: 'SIGKILL' }) };
    },
  };
  return ready.then((url) => {
    daemon.url = url;
    return daemon;
  });
}
