import type { Problem } from './types';

/**
 * The load problem of a task's file, when its file is listed among the problems: a task whose
 * file stopped loading keeps running on its last good definition, and the reader should see why
 * an edit did not take. A problem path may be written relative to the project; it then matches
 * the end of the task's path.
 */
export function problemOfTask(problems: Problem[] | null | undefined, sourcePath: string | undefined): Problem | undefined {
  if (!problems?.length || !sourcePath) return undefined;
  return (
    problems.find((p) => p.path === sourcePath) ??
    problems.find((p) => !p.path.startsWith('/') && p.path !== '' && sourcePath.endsWith('/' + p.path.replace(/^\.\//, '')))
  );
}
