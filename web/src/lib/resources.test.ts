import { describe, expect, it } from 'vitest';
import type { ResolvedResource } from './types';
import { filterLinkItems, linkItems, resourceRows, sortLinkItems, statusRank, taskKeyName, taskKeysOf, topTags, urlHostPort } from './resources';

const res = (id: string, status: string, links: [string, string?, string?][], extra: Partial<ResolvedResource> = {}): ResolvedResource => ({
  id: 'ws::' + id,
  localId: id,
  name: id,
  workspaceKey: 'ws',
  status,
  links: links.map(([url, name, access]) => ({ url, name, access, openable: url.startsWith('http'), source: 'declared' })),
  ...extra,
});

describe('urlHostPort', () => {
  it.each([
    ['http://127.0.0.1:8080/', '127.0.0.1:8080', 8080],
    ['postgres://db.local:5432/', 'db.local:5432', 5432],
    ['https://example.com/x', 'example.com', null],
    ['http://u:p@h:1/', 'h:1', 1],
    ['not a url', '', null],
  ])('%s', (url, hp, port) => {
    expect(urlHostPort(url)).toEqual({ hostPort: hp, port });
  });
});

describe('link items', () => {
  const rs = [
    res('db', 'stopped', [['postgres://db:5432/', 'pg', 'lan']], { tags: ['data'], projectKey: 'shop' }),
    res('web', 'running', [['http://127.0.0.1:9090/', 'b'], ['http://127.0.0.1:8080/', 'a'], ['https://docs/']], { tags: ['ui', 'data'], projectKey: 'shop' }),
    res('api', 'error', [['http://127.0.0.1:7000/']], { projectKey: 'api', description: 'API svc' }),
    res('doc', 'declared', [['https://wiki/', undefined, 'public']]),
    res('odd', 'unknown', [['http://x:1/']]),
  ];
  const items = linkItems(rs);

  it('builds titles, descriptions and tags', () => {
    const api = items.find((i) => i.resource.localId === 'api')!;
    expect(api.title).toBe('api');
    expect(api.description).toBe('API svc');
    const pg = items.find((i) => i.title === 'pg')!;
    expect(pg.tags).toEqual(['data', 'lan']);
    expect(pg.access).toBe('lan');
  });

  it('sorts by rank, port (none last), project, name, title', () => {
    expect(sortLinkItems(items).map((i) => i.url)).toEqual([
      'http://127.0.0.1:8080/',
      'http://127.0.0.1:9090/',
      'https://docs/',
      'http://127.0.0.1:7000/',
      'https://wiki/',
      'postgres://db:5432/',
      'http://x:1/',
    ]);
  });

  it('filters by status, access and tag', () => {
    expect(filterLinkItems(items, { status: 'running', access: '', tag: '' })).toHaveLength(3);
    expect(filterLinkItems(items, { status: '', access: 'public', tag: '' }).map((i) => i.url)).toEqual(['https://wiki/']);
    expect(filterLinkItems(items, { status: '', access: '', tag: 'data' })).toHaveLength(4);
    expect(filterLinkItems(items, { status: 'unknown', access: '', tag: '' }).map((i) => i.url)).toEqual(['http://x:1/']);
  });

  it('top tags by frequency then name', () => {
    expect(topTags(items)).toEqual(['data', 'ui', 'lan', 'public']);
    expect(topTags(items, 2)).toEqual(['data', 'ui']);
  });

  it('resource rows keep resources with links left, sorted', () => {
    const rows = resourceRows(filterLinkItems(items, { status: '', access: '', tag: 'data' }));
    expect(rows.map((r) => r.resource.localId)).toEqual(['web', 'db']);
    expect(rows[0].minPort).toBe(8080);
    expect(statusRank('running')).toBe(0);
    expect(statusRank('other')).toBe(4);
  });
});

describe('taskKeysOf', () => {
  it('takes the resolved task references only, once each', () => {
    const refs = [
      { type: 'vantor-task', key: 'shop:api', resolvedKey: 'ws1:shop:api' },
      { type: 'vantor-task', key: 'api', resolvedKey: 'ws1:shop:api' },
      { type: 'vantor-task', key: 'gone' },
      { type: 'service', key: 'x', resolvedKey: 'ws1:x:y' },
    ];
    expect(taskKeysOf({ refs })).toEqual(['ws1:shop:api']);
    expect(taskKeyName('ws1:shop:api')).toBe('shop:api');
  });
});
