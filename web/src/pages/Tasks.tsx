import { useEffect, useMemo, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { api, errorText } from '../lib/api';
import { useApp } from '../lib/app';
import { orNull, useAsync, useMediaQuery, useNow, useQueryState, useScrollRestore } from '../lib/hooks';
import { lastChars, taskWorkspaceKey, workspaceOptionLabel } from '../lib/labels';
import { absTime, durationText, relativeTime } from '../lib/format';
import {
  canStop,
  displayStatus,
  inTab,
  isActive,
  matchesSearch,
  parseTab,
  tabCounts,
} from '../lib/status';
import type { ReadinessReport, RepoSummary, TaskState, WorkspaceSummary } from '../lib/types';
import { Icon } from '../components/Icon';
import { EmptyState, ErrorState, KeepAliveBadge, Loading, PageHeader, ReadinessBadge, SearchBox, Spinner, StatusBadge, Tabs } from '../components/ui';

export function TaskActions({ task, onDone, compact }: { task: TaskState; onDone: () => void; compact?: boolean }) {
  const [busy, setBusy] = useState<'' | 'stop' | 'restart'>('');
  const [err, setErr] = useState('');
  const run = async (kind: 'stop' | 'restart') => {
    setBusy(kind);
    setErr('');
    try {
      if (kind === 'stop') await api.stopTask(task.key);
      else await api.restartTask(task.key);
    } catch (e) {
      setErr(errorText(e));
    }
    setBusy('');
    onDone();
  };
  return (
    <div className={'row-actions' + (compact ? ' compact' : '')} title={err || undefined}>
      {canStop(task) && (
        <button type="button" className="btn btn-sm btn-danger-ghost" onClick={() => run('stop')} disabled={!!busy}>
          {busy === 'stop' ? <Spinner size={12} /> : <Icon name="stop" size={12} />} 停止
        </button>
      )}
      <button
        type="button"
        className="btn btn-sm"
        onClick={() => run('restart')}
        disabled={!!busy}
        title="重启（会先停止上一次运行）"
      >
        {busy === 'restart' ? <Spinner size={12} /> : <Icon name="restart" size={12} />} 重启
      </button>
      {err && <Icon name="alert" className="text-error" />}
    </div>
  );
}

interface Filters {
  repos: RepoSummary[];
  workspaces: WorkspaceSummary[];
}

export function TasksPage() {
  const { mode } = useApp();
  const host = mode === 'host';
  const loc = useLocation();
  const now = useNow();
  const mobile = useMediaQuery('(max-width: 760px)');
  const [params, setQuery] = useQueryState();
  const tab = host ? 'running' : parseTab(params.get('tab'));
  const repo = params.get('repo') ?? 'all';
  const workspace = params.get('workspace') ?? 'all';
  const projectKey = params.get('projectKey') ?? '';
  const q = params.get('q') ?? '';
  const [readiness, setReadiness] = useState<Record<string, ReadinessReport> | null>(null);
  const [readinessLoading, setReadinessLoading] = useState(true);

  const filters = useAsync<Filters>(async () => {
    const [repos, workspaces] = await Promise.all([api.repos(), api.workspaces()]);
    return { repos, workspaces };
  }, []);

  const wsKey = workspace === 'all' ? '' : workspace;
  const tasks = useAsync<TaskState[]>(() => api.tasks(wsKey || undefined, projectKey || undefined), [wsKey, projectKey]);

  useEffect(() => {
    if (tasks.loading) return;
    let alive = true;
    setReadinessLoading(true);
    api
      .tasksReadiness(wsKey || undefined, projectKey || undefined)
      .then((r) => alive && setReadiness(r))
      .catch(() => alive && setReadiness({}))
      .finally(() => alive && setReadinessLoading(false));
    return () => {
      alive = false;
    };
  }, [tasks.data, tasks.loading, wsKey, projectKey]);

  useScrollRestore(!!tasks.data);

  const repoWorkspaces = useMemo(() => {
    const all = filters.data?.workspaces ?? [];
    return repo === 'all' ? all : all.filter((w) => w.repoKey === repo);
  }, [filters.data, repo]);

  const scoped = useMemo(() => {
    let list = tasks.data ?? [];
    if (host) list = list.filter(isActive);
    if (repo !== 'all' && workspace === 'all' && filters.data) {
      const keys = new Set(repoWorkspaces.map((w) => w.key));
      list = list.filter((t) => keys.has(taskWorkspaceKey(t.key)));
    }
    return list.filter((t) => matchesSearch(t, q));
  }, [tasks.data, host, repo, workspace, filters.data, repoWorkspaces, q]);

  const counts = tabCounts(scoped.map((t) => displayStatus(t)));
  const shown = scoped.filter((t) => inTab(displayStatus(t), tab));

  const chooseRepo = (r: string) => {
    const ws = filters.data?.workspaces.find((w) => w.key === workspace);
    const keepWs = r === 'all' || !ws || ws.repoKey === r;
    setQuery({ repo: r === 'all' ? null : r, workspace: keepWs ? params.get('workspace') : null });
  };

  const reloadAll = () => {
    filters.reload();
    tasks.reload();
  };

  const title = host ? '运行中任务' : '任务列表';
  const header = (
    <PageHeader
      title={title}
      actions={
        <button type="button" className="btn" onClick={reloadAll} disabled={tasks.loading}>
          <Icon name="refresh" className={tasks.loading ? 'spin' : ''} /> 刷新
        </button>
      }
    />
  );

  const toolbar = (
    <div className="toolbar">
      <select className="select" value={repo} onChange={(e) => chooseRepo(e.target.value)} aria-label="仓库">
        <option value="all">所有仓库</option>
        {(filters.data?.repos ?? []).map((r) => (
          <option key={r.key} value={r.key}>
            {r.name}
          </option>
        ))}
        {repo !== 'all' && filters.data && !filters.data.repos.some((r) => r.key === repo) && <option value={repo}>{repo}</option>}
      </select>
      <select
        className="select"
        value={workspace}
        onChange={(e) => setQuery({ workspace: e.target.value === 'all' ? null : e.target.value })}
        aria-label="工作区"
      >
        <option value="all">所有工作区</option>
        {repoWorkspaces.map((w) => (
          <option key={w.key} value={w.key}>
            {workspaceOptionLabel(w)}
          </option>
        ))}
        {workspace !== 'all' && !repoWorkspaces.some((w) => w.key === workspace) && <option value={workspace}>{workspace.slice(0, 8)}</option>}
      </select>
      <SearchBox value={q} onChange={(v) => setQuery({ q: orNull(v) })} placeholder="搜索任务名称..." />
    </div>
  );

  let body;
  if (tasks.error && !tasks.data) body = <ErrorState message={tasks.error} onRetry={reloadAll} />;
  else if (!tasks.data) body = <Loading />;
  else if (shown.length === 0) body = <EmptyState title="没有匹配的任务" text="尝试调整筛选条件" icon="list" />;
  else if (mobile)
    body = (
      <div className="task-cards">
        {shown.map((t) => (
          <div key={t.key} className="card task-card" data-task={t.key}>
            <div className="task-card-head">
              <Link to={`/tasks/${encodeURIComponent(t.key)}`} state={{ from: loc.pathname + loc.search }} className="task-link">
                {t.name}
              </Link>
              <StatusBadge status={displayStatus(t)} />
            </div>
            <div className="muted small ellipsis">{t.description || t.key}</div>
            <div className="task-card-badges">
              <ReadinessBadge report={readiness?.[t.key]} loading={readinessLoading && !readiness?.[t.key]} />
              {t.keepAliveForever && <KeepAliveBadge />}
              {t.project && <span className="chip">{t.project}</span>}
            </div>
            <div className="task-card-meta small muted">
              <span title={absTime(t.startedAt)}>{relativeTime(t.startedAt, now)}</span>
              <span>耗时: {durationText(t.startedAt, t.stoppedAt, t.running, now)}</span>
              <span className="mono">ID: {lastChars(t.runId, 6)}</span>
            </div>
            <TaskActions task={t} onDone={tasks.reload} />
          </div>
        ))}
      </div>
    );
  else
    body = (
      <div className="card table-card">
        <table className="table">
          <thead>
            <tr>
              <th>任务名称</th>
              <th>状态</th>
              <th>项目</th>
              <th>开始时间</th>
              <th>耗时</th>
              <th className="right">操作</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((t) => (
              <tr key={t.key} data-task={t.key}>
                <td className="cell-name">
                  <Link to={`/tasks/${encodeURIComponent(t.key)}`} state={{ from: loc.pathname + loc.search }} className="task-link">
                    {t.name}
                  </Link>
                  <div className="muted small ellipsis" title={t.description || t.key}>
                    {t.description || t.key}
                  </div>
                </td>
                <td>
                  <div className="badges">
                    <StatusBadge status={displayStatus(t)} />
                    <ReadinessBadge report={readiness?.[t.key]} loading={readinessLoading && !readiness?.[t.key]} />
                    {t.keepAliveForever && <KeepAliveBadge />}
                  </div>
                </td>
                <td>{t.project || '-'}</td>
                <td title={absTime(t.startedAt)} className="nowrap">
                  {relativeTime(t.startedAt, now)}
                </td>
                <td className="nowrap">{durationText(t.startedAt, t.stoppedAt, t.running, now)}</td>
                <td className="right">
                  <TaskActions task={t} onDone={tasks.reload} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );

  return (
    <div className="page">
      {header}
      {toolbar}
      {!host && <Tabs value={tab} counts={counts} onChange={(t) => setQuery({ tab: t === 'all' ? null : t })} />}
      {body}
    </div>
  );
}
