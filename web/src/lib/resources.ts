import type { ResolvedResource } from './types';

export interface LinkItem {
  key: string;
  title: string;
  url: string;
  hostPort: string;
  port: number | null;
  access: string;
  source: string;
  openable: boolean;
  description: string;
  project: string;
  status: string;
  tags: string[];
  resource: ResolvedResource;
}

export const statusOptions = ['running', 'error', 'stopped', 'declared', 'unknown'];
export const accessOptions = ['local', 'lan', 'public', 'vpn'];

/** Status ranks for sorting: running 0, error 1, declared 2, stopped 3, other 4. */
export function statusRank(s: string | undefined): number {
  switch (s) {
    case 'running':
      return 0;
    case 'error':
      return 1;
    case 'declared':
      return 2;
    case 'stopped':
      return 3;
    default:
      return 4;
  }
}

/** host:port and port of a URL; the port only when written in it. */
export function urlHostPort(url: string): { hostPort: string; port: number | null } {
  const m = /^[a-zA-Z][a-zA-Z0-9+.-]*:\/\/(?:[^@/?#]*@)?(\[[^\]]*\]|[^:/?#]*)(?::(\d+))?/.exec(url.trim());
  if (!m) return { hostPort: '', port: null };
  const host = m[1];
  const port = m[2] ? Number(m[2]) : null;
  return { hostPort: port !== null ? `${host}:${port}` : host, port };
}

export function linkItems(resources: ResolvedResource[]): LinkItem[] {
  const out: LinkItem[] = [];
  for (const r of resources) {
    (r.links ?? []).forEach((l, i) => {
      const { hostPort, port } = urlHostPort(l.url);
      const access = (l.access ?? '').trim();
      const tags = [...(r.tags ?? [])];
      if (access && !tags.includes(access)) tags.push(access);
      out.push({
        key: `${r.id}#${i}`,
        title: l.name || r.name,
        url: l.url,
        hostPort,
        port,
        access,
        source: l.source,
        openable: l.openable,
        description: l.description || r.description || '',
        project: r.projectKey ?? '',
        status: r.status || 'unknown',
        tags,
        resource: r,
      });
    });
  }
  return out;
}

function cmpStr(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function cmpPort(a: number | null, b: number | null): number {
  if (a === b) return 0;
  if (a === null) return 1;
  if (b === null) return -1;
  return a - b;
}

/** Rank, then port (none last), project, resource name, title. */
export function sortLinkItems(items: LinkItem[]): LinkItem[] {
  return [...items].sort(
    (a, b) =>
      statusRank(a.status) - statusRank(b.status) ||
      cmpPort(a.port, b.port) ||
      cmpStr(a.project, b.project) ||
      cmpStr(a.resource.name, b.resource.name) ||
      cmpStr(a.title, b.title),
  );
}

export interface LinkFilters {
  status: string;
  access: string;
  tag: string;
}

export function statusMatches(status: string, want: string): boolean {
  if (!want) return true;
  if (want === 'unknown') return !statusOptions.slice(0, 4).includes(status);
  return status === want;
}

export function filterLinkItems(items: LinkItem[], f: LinkFilters): LinkItem[] {
  return items.filter(
    (it) =>
      statusMatches(it.status, f.status) &&
      (!f.access || it.access.toLowerCase() === f.access) &&
      (!f.tag || it.tags.includes(f.tag)),
  );
}

/** The n most frequent tags, ties by name. */
export function topTags(items: LinkItem[], n = 12): string[] {
  const counts = new Map<string, number>();
  for (const it of items) for (const t of it.tags) counts.set(t, (counts.get(t) ?? 0) + 1);
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1] || cmpStr(a[0], b[0]))
    .slice(0, n)
    .map(([t]) => t);
}

export interface ResourceRow {
  resource: ResolvedResource;
  links: LinkItem[];
  minPort: number | null;
}

/** Resources that keep a link after the filters, by rank, lowest link port, project, name. */
export function resourceRows(filtered: LinkItem[]): ResourceRow[] {
  const byId = new Map<string, ResourceRow>();
  for (const it of filtered) {
    let row = byId.get(it.resource.id);
    if (!row) {
      row = { resource: it.resource, links: [], minPort: null };
      byId.set(it.resource.id, row);
    }
    row.links.push(it);
    if (it.port !== null && (row.minPort === null || it.port < row.minPort)) row.minPort = it.port;
  }
  return [...byId.values()].sort(
    (a, b) =>
      statusRank(a.resource.status) - statusRank(b.resource.status) ||
      cmpPort(a.minPort, b.minPort) ||
      cmpStr(a.resource.projectKey ?? '', b.resource.projectKey ?? '') ||
      cmpStr(a.resource.name, b.resource.name),
  );
}

export function projectOptions(resources: ResolvedResource[], current: string): string[] {
  const s = new Set<string>();
  for (const r of resources) if (r.projectKey) s.add(r.projectKey);
  if (current) s.add(current);
  return [...s].sort(cmpStr);
}

/** Keys of the tasks a resource follows (its task references the daemon resolved). */
export function taskKeysOf(r: Pick<ResolvedResource, 'refs'>): string[] {
  const out: string[] = [];
  for (const ref of r.refs ?? []) {
    if (ref.type !== 'vantor-task' || !ref.resolvedKey || out.includes(ref.resolvedKey)) continue;
    out.push(ref.resolvedKey);
  }
  return out;
}

/** A task key without its workspace part: "project:task". */
export function taskKeyName(key: string): string {
  const parts = key.split(':');
  return parts.length >= 3 ? parts.slice(1).join(':') : key;
}
