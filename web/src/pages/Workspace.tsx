import { useMemo, useRef, useState } from 'react';
import { Link, useLocation, useParams } from 'react-router';
import { api, errorText } from '../lib/api';
import { useApp } from '../lib/app';
import { orNull, useAsync, useMediaQuery, useNow, useQueryState, useScrollRestore } from '../lib/hooks';
import { joinList, matchesTags, shownTags, splitList, workspaceTitle } from '../lib/labels';
import { absTime, durationText, relativeTime } from '../lib/format';
import { canStop, displayStatus, inTab, matchesSearch, parseTab, tabCounts } from '../lib/status';
import type { ProjectSummary, TaskState, WorkspaceSummary } from '../lib/types';
import { Icon } from '../components/Icon';
import { Chip, EmptyState, ErrorState, Loading, SearchBox, Spinner, StatusBadge, Tabs } from '../components/ui';

interface Data {
  ws: WorkspaceSummary;
  projects: ProjectSummary[];
  tasks: TaskState[];
}

function WsAction({ task, onDone }: { task: TaskState; onDone: () => void }) {
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState('');
  const stop = canStop(task);
  const run = async () => {
    setBusy(true);
    setErr('');
    try {
      if (stop) await api.stopTask(task.key);
      else await api.restartTask(task.key);
    } catch (e) {
      setErr(errorText(e));
    }
    setBusy(false);
    onDone();
  };
  return (
    <div className="row-actions" title={err || undefined}>
      {stop ? (
        <button type="button" className="btn btn-sm btn-danger-ghost" onClick={run} disabled={busy}>
          {busy ? <Spinner size={12} /> : <Icon name="stop" size={12} />} 停止
        </button>
      ) : (
        <button type="button" className="btn btn-sm" onClick={run} disabled={busy} title="重启（会先停止上一次运行）">
          {busy ? <Spinner size={12} /> : <Icon name="restart" size={12} />} 重启
        </button>
      )}
      {err && <Icon name="alert" className="text-error" />}
    </div>
  );
}

export function WorkspacePage() {
  const { workspaceKey = '' } = useParams();
  const { mode } = useApp();
  const loc = useLocation();
  const now = useNow();
  const mobile = useMediaQuery('(max-width: 760px)');
  const [params, setQuery] = useQueryState();
  const tab = parseTab(params.get('tab'));
  const q = params.get('q') ?? '';
  const tags = splitList(params.get('tags'));
  const [details, setDetails] = useState(false);
  const refreshNext = useRef(false);

  const from = (loc.state as { from?: string } | null)?.from;
  const back =
    mode === 'host'
      ? { to: '/', label: '返回项目列表' }
      : from
        ? { to: from, label: '返回' }
        : { to: '/repos', label: '返回仓库列表' };

  const res = useAsync<Data>(async () => {
    if (refreshNext.current) {
      refreshNext.current = false;
      await api.refreshWorkspace(workspaceKey);
    }
    const ws = await api.workspace(workspaceKey);
    if (!ws.hasRunner) return { ws, projects: [], tasks: [] };
    const projects = await api.workspaceProjects(workspaceKey);
    const lists = await Promise.all(projects.map((p) => api.projectTasks(workspaceKey, p.key).catch(() => [] as TaskState[])));
    return { ws, projects, tasks: lists.flat() };
  }, [workspaceKey]);
  useScrollRestore(!!res.data);

  const reloadPage = res.reload;
  const doRefresh = () => {
    refreshNext.current = true;
    reloadPage();
  };

  const allTags = useMemo(() => {
    const s = new Set<string>();
    for (const t of res.data?.tasks ?? []) for (const g of t.tags ?? []) s.add(g);
    return [...s].sort();
  }, [res.data]);

  const backLink = (
    <Link to={back.to} className="back-link">
      <Icon name="arrowLeft" /> {back.label}
    </Link>
  );

  if (res.error && !res.data)
    return (
      <div className="page">
        {backLink}
        <ErrorState message={res.error} onRetry={reloadPage} />
      </div>
    );
  if (!res.data)
    return (
      <div className="page">
        {backLink}
        <Loading />
      </div>
    );

  const { ws, projects, tasks } = res.data;
  const scoped = tasks.filter((t) => matchesSearch(t, q) && matchesTags(t.tags, tags));
  const counts = tabCounts(scoped.map((t) => displayStatus(t, true)));
  const shown = scoped.filter((t) => inTab(displayStatus(t, true), tab));
  const runningCount = tasks.filter((t) => displayStatus(t, true) === 'running').length;

  const toggleTag = (g: string) => {
    const set = new Set(tags);
    if (set.has(g)) set.delete(g);
    else set.add(g);
    setQuery({ tags: orNull(joinList(set)) });
  };

  const header = (
    <div className="card ws-header">
      <div className="ws-header-main">
        <div className="ws-header-title">
          <Icon name="branch" size={20} />
          <h1>{workspaceTitle(ws)}</h1>
          {ws.detached && <span className="badge badge-warn">detached</span>}
        </div>
        <div className="path muted">{ws.rootDir}</div>
        <div className="ws-stats">
          <span className="mono muted">HEAD: {(ws.head ?? '').slice(0, 8) || '-'}</span>
          {ws.hasRunner && (
            <>
              <span className="stat">
                <b>{tasks.length}</b> 个任务
              </span>
              <span className="stat">
                <b>{runningCount}</b> 个运行中
              </span>
            </>
          )}
        </div>
        {details && (
          <dl className="details-grid">
            <dt>key</dt>
            <dd className="mono">{ws.key}</dd>
            <dt>repoKey</dt>
            <dd className="mono">{ws.repoKey}</dd>
            <dt>branch</dt>
            <dd>{ws.branch || '-'}</dd>
            <dt>head</dt>
            <dd className="mono">{ws.head || '-'}</dd>
            {ws.label && (
              <>
                <dt>label</dt>
                <dd>{ws.label}</dd>
              </>
            )}
            {ws.velmoraTaskId && (
              <>
                <dt>velmoraTaskId</dt>
                <dd className="mono">{ws.velmoraTaskId}</dd>
              </>
            )}
            <dt>projects</dt>
            <dd>{projects.length ? projects.map((p) => `${p.name} (${p.tasksCount})`).join(', ') : '-'}</dd>
          </dl>
        )}
      </div>
      <div className="page-actions">
        <button type="button" className="btn" onClick={doRefresh} disabled={res.loading}>
          <Icon name="refresh" className={res.loading ? 'spin' : ''} /> 刷新
        </button>
        <button type="button" className="btn btn-ghost" onClick={() => setDetails((d) => !d)}>
          <Icon name={details ? 'chevronUp' : 'chevronDown'} /> {details ? '收起详细信息' : '展开详细信息'}
        </button>
      </div>
    </div>
  );

  let body;
  if (!ws.hasRunner) body = <EmptyState title="未配置 vantor" text="此工作区未配置 vantor 项目" icon="info" />;
  else if (projects.length === 0) body = <EmptyState title="暂无项目" text="请在 .vantor 目录下添加项目配置" icon="folder" />;
  else
    body = (
      <>
        <div className="toolbar">
          <SearchBox value={q} onChange={(v) => setQuery({ q: orNull(v) })} placeholder="搜索任务名称或描述..." />
        </div>
        {allTags.length > 0 && (
          <div className="tag-filter">
            <span className="muted small">标签:</span>
            {allTags.map((g) => (
              <Chip key={g} active={tags.includes(g)} onClick={() => toggleTag(g)}>
                {g}
              </Chip>
            ))}
            {tags.length > 0 && (
              <button type="button" className="link-btn small" onClick={() => setQuery({ tags: null })}>
                清除标签筛选
              </button>
            )}
          </div>
        )}
        <Tabs value={tab} counts={counts} onChange={(t) => setQuery({ tab: t === 'all' ? null : t })} />
        {shown.length === 0 ? (
          <EmptyState title="没有匹配的任务" text="尝试调整筛选条件" icon="list" />
        ) : mobile ? (
          <div className="task-cards">
            {shown.map((t) => {
              const tg = shownTags(t.tags, 2);
              return (
                <div key={t.key} className="card task-card" data-task={t.key}>
                  <div className="task-card-head">
                    <Link to={`/tasks/${encodeURIComponent(t.key)}`} state={{ from: loc.pathname + loc.search }} className="task-link">
                      {t.name}
                    </Link>
                    <StatusBadge status={displayStatus(t, true)} />
                  </div>
                  <div className="muted small ellipsis">{t.description || t.project || t.key}</div>
                  <div className="task-card-badges">
                    {tg.shown.map((g) => (
                      <span key={g} className="chip">
                        {g}
                      </span>
                    ))}
                    {tg.more && <span className="chip">{tg.more}</span>}
                  </div>
                  <div className="task-card-meta small muted">
                    <span title={absTime(t.startedAt)}>{relativeTime(t.startedAt, now)}</span>
                    <span>耗时: {durationText(t.startedAt, t.stoppedAt, t.running, now)}</span>
                  </div>
                  <WsAction task={t} onDone={reloadPage} />
                </div>
              );
            })}
          </div>
        ) : (
          <div className="card table-card">
            <table className="table">
              <thead>
                <tr>
                  <th>任务名称</th>
                  <th>标签</th>
                  <th>状态</th>
                  <th>开始时间</th>
                  <th>耗时</th>
                  <th className="right">操作</th>
                </tr>
              </thead>
              <tbody>
                {shown.map((t) => {
                  const tg = shownTags(t.tags, 2);
                  return (
                    <tr key={t.key} data-task={t.key}>
                      <td className="cell-name">
                        <Link to={`/tasks/${encodeURIComponent(t.key)}`} state={{ from: loc.pathname + loc.search }} className="task-link">
                          {t.name}
                        </Link>
                        <div className="muted small ellipsis" title={t.description || ''}>
                          {t.description || t.project || ''}
                        </div>
                      </td>
                      <td>
                        <div className="badges">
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
                          {tg.shown.length === 0 && <span className="muted">-</span>}
                        </div>
                      </td>
                      <td>
                        <StatusBadge status={displayStatus(t, true)} />
                      </td>
                      <td title={absTime(t.startedAt)} className="nowrap">
                        {relativeTime(t.startedAt, now)}
                      </td>
                      <td className="nowrap">{durationText(t.startedAt, t.stoppedAt, t.running, now)}</td>
                      <td className="right">
                        <WsAction task={t} onDone={reloadPage} />
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </>
    );

  return (
    <div className="page">
      {backLink}
      {header}
      {body}
    </div>
  );
}
