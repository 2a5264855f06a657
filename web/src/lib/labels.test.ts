import { describe, expect, it } from 'vitest';
import {
  bottomBarLabel,
  joinList,
  matchesTags,
  orderRepoWorkspaces,
  shownTags,
  splitList,
  taskTitle,
  taskWorkspaceKey,
  versionTooltip,
  workspaceLabel,
  workspaceOptionLabel,
} from './labels';

const repo = { key: '/r/.git', name: 'r', rootDir: '/r', workspacesCount: 3 };

describe('workspace labels', () => {
  it('project root first, then label, task id, branch, last segment, unknown', () => {
    expect(workspaceLabel({ key: 'a', repoKey: repo.key, rootDir: '/r', branch: 'main' }, repo)).toBe('项目根目录');
    expect(workspaceLabel({ key: 'a', repoKey: repo.key, rootDir: '/r', velmoraTaskId: 't1' }, repo)).toBe('t1');
    expect(workspaceLabel({ key: 'a', repoKey: repo.key, rootDir: '/w/x', label: 'L', branch: 'b' }, repo)).toBe('L');
    expect(workspaceLabel({ key: 'a', repoKey: repo.key, rootDir: '/w/x', branch: 'b' }, repo)).toBe('b');
    expect(workspaceLabel({ key: 'a', repoKey: repo.key, rootDir: '/w/x/' }, repo)).toBe('x');
    expect(workspaceLabel({ key: 'a', repoKey: repo.key, rootDir: '' }, repo)).toBe('unknown');
  });
  it('filter option labels', () => {
    expect(workspaceOptionLabel({ key: 'abcdef123456', repoKey: '', rootDir: '/w/feat', branch: 'dev' })).toBe('dev');
    expect(workspaceOptionLabel({ key: 'abcdef123456', repoKey: '', rootDir: '/w/feat' })).toBe('feat');
    expect(workspaceOptionLabel({ key: 'abcdef123456', repoKey: '', rootDir: '' })).toBe('abcdef12');
  });
  it('orders the project root first, then by rootDir', () => {
    const l = orderRepoWorkspaces(
      [
        { key: '2', repoKey: repo.key, rootDir: '/w/b' },
        { key: '3', repoKey: repo.key, rootDir: '/r' },
        { key: '1', repoKey: repo.key, rootDir: '/w/a' },
      ],
      repo,
    );
    expect(l.map((w) => w.key)).toEqual(['3', '1', '2']);
  });
});

describe('misc labels', () => {
  it('bottom bar', () => {
    expect(bottomBarLabel('任务列表')).toBe('任务');
    expect(bottomBarLabel('Git 仓库')).toBe('Git 仓库');
    expect(bottomBarLabel('仓库管理')).toBe('仓库');
    expect(bottomBarLabel('链接与资源')).toBe('链接');
  });
  it('task title', () => {
    expect(taskTitle({ project: 'shop', name: 'web' })).toBe('shop: web');
    expect(taskTitle({ name: 'web' })).toBe('web');
  });
  it('tags', () => {
    expect(shownTags(['a', 'b', 'c', 'd'], 2)).toEqual({ shown: ['a', 'b'], more: '+2' });
    expect(shownTags(['a'], 2)).toEqual({ shown: ['a'], more: '' });
    expect(matchesTags(['a', 'b'], ['c', 'b'])).toBe(true);
    expect(matchesTags(['a'], ['c'])).toBe(false);
    expect(matchesTags(undefined, [])).toBe(true);
  });
  it('lists in the query', () => {
    expect(joinList(['b', 'a', 'b', ''])).toBe('a,b');
    expect(splitList('a,,b')).toEqual(['a', 'b']);
    expect(splitList(null)).toEqual([]);
  });
  it('task workspace key', () => {
    expect(taskWorkspaceKey('abc123def456:shop:web')).toBe('abc123def456');
    expect(taskWorkspaceKey('shop:web')).toBe('');
  });
  it('version tooltip', () => {
    expect(versionTooltip({ version: '1.2.3', pid: 42, commit: '' })).toBe(
      'version: 1.2.3\nbase: -\ncommit: -\nbuilt: -\nvariant: -\npid: 42\nhostname: -',
    );
  });
});
