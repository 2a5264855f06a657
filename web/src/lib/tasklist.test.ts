import { describe, expect, it } from 'vitest';
import { applyTaskEvent, removeTask, sortTasks, workspaceLabelOf } from './tasklist';
import type { TaskState, WorkspaceSummary } from './types';

const task = (key: string, extra: Partial<TaskState> = {}): TaskState => ({
  key,
  name: key.split(':')[2] ?? key,
  project: key.split(':')[1],
  running: false,
  sourcePath: '',
  version: '1',
  ...extra,
});

describe('applyTaskEvent', () => {
  const list = [task('w1:p:a'), task('w1:p:b', { status: 'running', running: true })];
  it('replaces the listed record whole, keeping the order', () => {
    const next = applyTaskEvent(list, task('w1:p:b', { status: 'done' }));
    expect(next?.map((t) => [t.key, t.status, t.running])).toEqual([
      ['w1:p:a', undefined, false],
      ['w1:p:b', 'done', false],
    ]);
    expect(list[1].status).toBe('running');
  });
  it('answers null for a task the list does not hold', () => {
    expect(applyTaskEvent(list, task('w2:p:a'))).toBeNull();
  });
  it('drops a removed task, and leaves the list alone for an unknown one', () => {
    expect(removeTask(list, 'w1:p:a').map((t) => t.key)).toEqual(['w1:p:b']);
    expect(removeTask(list, 'nope')).toBe(list);
  });
});

describe('sortTasks', () => {
  const ws: WorkspaceSummary[] = [
    { key: 'zz', repoKey: 'r', rootDir: '/x/shop', branch: 'main' },
    { key: 'aa', repoKey: 'r', rootDir: '/x/shop-feature', branch: 'feature' },
  ];
  const label = (k: string) => workspaceLabelOf(ws, k.split(':')[0]);
  it('by name first, whatever the hash keys say', () => {
    const got = sortTasks([task('aa:shop:web'), task('zz:shop:api'), task('aa:shop:Build')], label);
    expect(got.map((t) => t.key)).toEqual(['zz:shop:api', 'aa:shop:Build', 'aa:shop:web']);
  });
  it('same name: by project, then workspace label', () => {
    const got = sortTasks([task('zz:shop:api'), task('aa:shop:api'), task('aa:billing:api')], label);
    expect(got.map((t) => t.key)).toEqual(['aa:billing:api', 'aa:shop:api', 'zz:shop:api']);
  });
  it('an unknown workspace is labelled by the start of its key', () => {
    expect(workspaceLabelOf(ws, '0123456789abcdef')).toBe('01234567');
    expect(workspaceLabelOf(undefined, 'zz')).toBe('zz');
  });
});
