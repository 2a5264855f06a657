import { useEffect, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { api, errorText } from '../lib/api';
import { absTime, durationText, relativeTime, sizeText } from '../lib/format';
import { lastChars, shownTags } from '../lib/labels';
import { canStop, displayStatus, isLive, runReadiness } from '../lib/status';
import { texts } from '../lib/texts';
import { useNow } from '../lib/hooks';
import { problemOfTask } from '../lib/problems';
import { missingForStart } from '../lib/status';
import type { Problem, ReadinessReport, TaskState, TaskUsage } from '../lib/types';
import { useConnection } from '../lib/useLive';
import { TaskProblem } from './Problems';
import { Icon } from './Icon';
import { KeepAliveBadge, ReadinessBadge, Spinner, StatusBadge } from './ui';

/** Asks before starting a task whose required env values are missing; true means go ahead. */
export function confirmMissing(report: ReadinessReport | null | undefined): boolean {
  const missing = report?.missingRequired ?? [];
  return missing.length === 0 || window.confirm(texts.missingRequiredConfirm(missing));
}

/**
 * Asks before a start-all that would start tasks whose required env values are missing (only
 * tasks not running are started). Null: the reader declined; true: start anyway (force); false:
 * nothing was missing.
 */
export function confirmBulkStart(tasks: TaskState[], reports: Record<string, ReadinessReport>): boolean | null {
  const missing = missingForStart(tasks, reports);
  if (!missing.length) return false;
  return window.confirm(texts.bulkMissingConfirm(missing)) ? true : null;
}

export function TaskActions({
  task,
  readiness,
  onDone,
  compact,
}: {
  task: TaskState;
  readiness?: ReadinessReport | null;
  onDone?: () => void;
  compact?: boolean;
}) {
  const [busy, setBusy] = useState<'' | 'stop' | 'restart'>('');
  const [err, setErr] = useState('');
  const down = useConnection() === 'down';
  // An error of a moment the daemon was away is stale once it is back.
  useEffect(() => {
    if (!down) setErr('');
  }, [down]);
  const run = async (kind: 'stop' | 'restart') => {
    if (kind === 'restart' && !confirmMissing(readiness)) return;
    const force = (readiness?.missingRequired?.length ?? 0) > 0;
    setBusy(kind);
    setErr('');
    try {
      if (kind === 'stop') await api.stopTask(task.key);
      else await api.restartTask(task.key, force);
    } catch (e) {
      setErr(errorText(e));
    }
    setBusy('');
    onDone?.();
  };
  return (
    <div className={'row-actions' + (compact ? ' compact' : '')} title={err || undefined}>
      {canStop(task) && (
        <button type="button" className="btn btn-sm btn-danger-ghost" onClick={() => run('stop')} disabled={!!busy || down}>
          {busy === 'stop' ? <Spinner size={12} /> : <Icon name="stop" size={12} />} {texts.stop}
        </button>
      )}
      <button
        type="button"
        className="btn btn-sm"
        onClick={() => run('restart')}
        disabled={!!busy || down}
        title={down ? texts.daemonDownAction : texts.restartTitle}
      >
        {busy === 'restart' ? <Spinner size={12} /> : <Icon name="restart" size={12} />} {texts.restart}
      </button>
      {err && <Icon name="alert" className="text-error" />}
    </div>
  );
}

export function UsageText({ usage }: { usage?: TaskUsage }) {
  if (!usage) return null;
  return (
    <span className="usage" title={texts.usageTitle} data-usage>
      {usage.cpuPercent.toFixed(1)}% · {sizeText(usage.rssBytes)}
    </span>
  );
}

/** How long the run has lasted; while it runs the figure moves on each second. */
function Duration({ t, now }: { t: TaskState; now: number }) {
  const live = isLive(t);
  return <>{live ? <TickingDuration t={t} /> : durationText(t.startedAt, t.stoppedAt, false, now)}</>;
}

function TickingDuration({ t }: { t: TaskState }) {
  const now = useNow(1000);
  return <>{durationText(t.startedAt, t.stoppedAt, true, now)}</>;
}

export interface TaskTableProps {
  tasks: TaskState[];
  mobile: boolean;
  now: number;
  /** Workspace label per task key; the column shows when given. */
  workspaceOf?: (key: string) => string;
  /** Readiness per task key; the badge shows when given. */
  readiness?: { reports: Record<string, ReadinessReport> | null; loading: boolean };
  showTags?: boolean;
  showProject?: boolean;
  showRunId?: boolean;
  /** Load problems of task files; a task whose file fails shows it in its row. */
  problems?: Problem[] | null;
  /** Starting, running and stopping collapse into running. */
  simpleStatus?: boolean;
  onAction?: () => void;
}

/** The task rows of the task list and the workspace page: a table on desktop, cards on a phone. */
export function TaskTable(p: TaskTableProps) {
  const loc = useLocation();
  const from = { from: loc.pathname + loc.search };
  const link = (t: TaskState) => (
    <Link to={`/tasks/${encodeURIComponent(t.key)}`} state={from} className="task-link">
      {t.name}
    </Link>
  );
  const readinessOf = (t: TaskState) =>
    p.readiness && <ReadinessBadge report={p.readiness.reports?.[t.key]} loading={p.readiness.loading && !p.readiness.reports?.[t.key]} />;
  const duration = (t: TaskState) => <Duration t={t} now={p.now} />;
  const problemOf = (t: TaskState) => {
    const pr = problemOfTask(p.problems, t.sourcePath);
    return pr && <TaskProblem problem={pr} compact />;
  };
  const tagChips = (t: TaskState) => {
    const tg = shownTags(t.tags, 2);
    return (
      <>
        {tg.shown.map((g) => (
          <span key={g} className="chip">
            {g}
          </span>
        ))}
        {tg.more && (
          <span className="chip" title={(t.tags ?? []).slice(2).join(', ')}>
            {tg.more}
          </span>
        )}
      </>
    );
  };

  if (p.mobile)
    return (
      <div className="task-cards">
        {p.tasks.map((t) => (
          <div key={t.key} className="card task-card" data-task={t.key} data-run={t.runId ?? ''}>
            <div className="task-card-head">
              {link(t)}
              <StatusBadge status={displayStatus(t, p.simpleStatus)} ready={runReadiness(t, p.simpleStatus)} readyAt={t.readyAt} />
            </div>
            <div className="muted small ellipsis">{t.description || t.project || t.key}</div>
            <div className="task-card-badges">
              {readinessOf(t)}
              {problemOf(t)}
              {t.keepAliveForever && <KeepAliveBadge />}
              {p.workspaceOf && (
                <span className="chip" data-ws>
                  <Icon name="branch" size={11} /> {p.workspaceOf(t.key)}
                </span>
              )}
              {p.showProject && t.project && <span className="chip">{t.project}</span>}
              {p.showTags && tagChips(t)}
              <UsageText usage={t.usage} />
            </div>
            <div className="task-card-meta small muted">
              <span title={absTime(t.startedAt)}>{relativeTime(t.startedAt, p.now)}</span>
              <span>
                {texts.durationLabel}
                {duration(t)}
              </span>
              {p.showRunId && <span className="mono">ID: {lastChars(t.runId, 6)}</span>}
            </div>
            <TaskActions task={t} readiness={p.readiness?.reports?.[t.key]} onDone={p.onAction} />
          </div>
        ))}
      </div>
    );

  return (
    <div className="card table-card">
      <table className="table">
        <thead>
          <tr>
            <th>{texts.columns.name}</th>
            {p.workspaceOf && <th>{texts.workspace}</th>}
            {p.showTags && <th>{texts.columns.tags}</th>}
            <th>{texts.columns.status}</th>
            {p.showProject && <th>{texts.columns.project}</th>}
            <th>{texts.columns.started}</th>
            <th>{texts.columns.duration}</th>
            <th className="right">{texts.columns.actions}</th>
          </tr>
        </thead>
        <tbody>
          {p.tasks.map((t) => (
            <tr key={t.key} data-task={t.key} data-run={t.runId ?? ''}>
              <td className="cell-name">
                {link(t)}
                <div className="muted small ellipsis" title={t.description || t.key}>
                  {t.description || (p.showProject ? t.key : t.project || '')}
                </div>
              </td>
              {p.workspaceOf && (
                <td className="ws-cell ellipsis" data-ws>
                  {p.workspaceOf(t.key)}
                </td>
              )}
              {p.showTags && (
                <td>
                  <div className="badges">
                    {tagChips(t)}
                    {(t.tags ?? []).length === 0 && <span className="muted">-</span>}
                  </div>
                </td>
              )}
              <td>
                <div className="badges">
                  <StatusBadge status={displayStatus(t, p.simpleStatus)} ready={runReadiness(t, p.simpleStatus)} readyAt={t.readyAt} />
                  {readinessOf(t)}
                  {problemOf(t)}
                  {t.keepAliveForever && <KeepAliveBadge />}
                  <UsageText usage={t.usage} />
                </div>
              </td>
              {p.showProject && <td>{t.project || '-'}</td>}
              <td title={absTime(t.startedAt)} className="nowrap">
                {relativeTime(t.startedAt, p.now)}
              </td>
              <td className="nowrap">{duration(t)}</td>
              <td className="right">
                <TaskActions task={t} readiness={p.readiness?.reports?.[t.key]} onDone={p.onAction} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
