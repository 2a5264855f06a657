import { texts } from '../lib/texts';
import type { Problem } from '../lib/types';
import { Icon } from './Icon';

/** Task files and env files that failed to load, with where and why. */
export function ProblemList({ problems }: { problems: Problem[] | undefined }) {
  if (!problems?.length) return null;
  return (
    <section className="card panel problems" role="alert">
      <div className="panel-title">
        <Icon name="alert" className="text-error" /> {texts.problemsTitle} ({problems.length})
      </div>
      <ul className="problem-list">
        {problems.map((p) => (
          <li key={p.path + p.message} data-problem={p.path}>
            <div className="mono small break">{p.path}</div>
            <div className="text-error small">{p.message}</div>
          </li>
        ))}
      </ul>
    </section>
  );
}

/** The load problem of a task's own file, beside the task: it runs on its last good definition. */
export function TaskProblem({ problem, compact }: { problem: Problem; compact?: boolean }) {
  if (compact)
    return (
      <span className="badge badge-error" title={`${problem.path}\n${problem.message}`} data-task-problem={problem.path}>
        <Icon name="alert" size={11} /> {texts.taskFileProblem}
      </span>
    );
  return (
    <div className="last-error task-problem" role="alert" data-task-problem={problem.path}>
      <Icon name="alert" /> {texts.taskFileProblemLong}
      <div className="mono small break">{problem.path}</div>
      <div className="small">{problem.message}</div>
    </div>
  );
}
