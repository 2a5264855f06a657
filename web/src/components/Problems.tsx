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
