import { describe, expect, it } from 'vitest';
import { problemOfTask } from './problems';

const problems = [
  { path: '/r/.vantor/tasks/api.yaml', message: 'yaml: line 3: did not find expected key' },
  { path: '.vantor/tasks/web.yaml', message: 'processes: required' },
  { path: '/r/.vantor/envs/base.env', message: 'bad line 2' },
];

describe('problemOfTask', () => {
  it.each([
    ['its own file', '/r/.vantor/tasks/api.yaml', 'yaml: line 3: did not find expected key'],
    ['a path written relative to the project', '/r/.vantor/tasks/web.yaml', 'processes: required'],
    ['a file whose name only ends the same is another file', '/r/.vantor/tasks/xapi.yaml', undefined],
    ['a file with no problem', '/r/.vantor/tasks/ok.yaml', undefined],
    ['a problem of another workspace with the same relative path', '/other/.vantor/tasks/api.yaml', undefined],
  ])('%s', (_name, path, want) => {
    expect(problemOfTask(problems, path)?.message).toBe(want);
  });

  it('nothing without problems or a path', () => {
    expect(problemOfTask(undefined, '/r/a.yaml')).toBeUndefined();
    expect(problemOfTask(problems, '')).toBeUndefined();
  });
});
