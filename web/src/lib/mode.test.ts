import { describe, expect, it } from 'vitest';
import { basenameFor, modeFromPath, navEntries } from './mode';

describe('mode', () => {
  it('is chosen from the page path', () => {
    expect(modeFromPath('/vantor/velmora/')).toBe('host');
    expect(modeFromPath('/vantor/velmora/projects/p1')).toBe('host');
    expect(modeFromPath('/vantor/web/tasks')).toBe('standalone');
    expect(modeFromPath('/')).toBe('standalone');
    expect(basenameFor('host')).toBe('/vantor/velmora');
    expect(basenameFor('standalone')).toBe('/vantor/web');
  });
  it('navigation entries', () => {
    expect(navEntries('standalone').map((n) => [n.label, n.to])).toEqual([
      ['Git 仓库', '/repos'],
      ['链接资源', '/resources'],
      ['任务列表', '/tasks'],
      ['设置', '/settings'],
    ]);
    expect(navEntries('host').map((n) => [n.label, n.to])).toEqual([
      ['Velmora 项目', '/'],
      ['运行中任务', '/tasks'],
    ]);
  });
});
