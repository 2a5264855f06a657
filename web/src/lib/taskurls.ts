import type { TaskState } from './types';

export interface TaskURL {
  /** The process or probe the address comes from. */
  name: string;
  url: string;
}

const loopbackHosts = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

export function isLoopbackHost(host: string): boolean {
  return loopbackHosts.has(host.toLowerCase());
}

/** A host name as it goes into a URL: an IPv6 address needs its brackets. */
function urlHost(host: string): string {
  return host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
}

/**
 * The addresses a task serves, as the browser showing this page reaches them: a declared port on
 * the host the UI was loaded from (the daemon may be reached from another machine), and each HTTP
 * probe as written, except that a loopback host names the page's host when the page is not on
 * loopback itself. Each address once, ports first.
 */
export function taskURLs(t: Pick<TaskState, 'declaredProcesses' | 'httpProbes'>, pageHost: string): TaskURL[] {
  const out: TaskURL[] = [];
  const seen = new Set<string>();
  const add = (name: string, url: string) => {
    if (seen.has(url)) return;
    seen.add(url);
    out.push({ name, url });
  };
  const host = urlHost(pageHost);
  for (const p of t.declaredProcesses ?? []) for (const port of p.ports ?? []) add(p.name, `http://${host}:${port}/`);
  const remote = !isLoopbackHost(pageHost);
  for (const probe of t.httpProbes ?? []) {
    // The URL comes from a checkout's task file: a link runs in this page's origin, so only
    // web addresses are offered (never javascript: or data:).
    if (!isWebOrRelative(probe.url)) continue;
    add(probe.name, remote ? probeURL(probe.url, host) : probe.url);
  }
  return out;
}

function isWebOrRelative(written: string): boolean {
  try {
    const scheme = new URL(written).protocol;
    return scheme === 'http:' || scheme === 'https:';
  } catch {
    return !/^\s*[a-z][a-z0-9+.-]*:/i.test(written);
  }
}

function probeURL(written: string, host: string): string {
  let u: URL;
  try {
    u = new URL(written);
  } catch {
    return written;
  }
  if (!isLoopbackHost(u.hostname)) return written;
  u.hostname = host;
  return u.href;
}
