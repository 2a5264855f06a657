import { useEffect, useMemo, useRef, useState } from 'react';
import { Link, useLocation, useParams } from 'react-router';
import { api, errorText, reasonText } from '../lib/api';
import { useApp } from '../lib/app';
import { orNull, useAsync, useMediaQuery, useNow, usePageTitle, useQueryState, useScrollRestore } from '../lib/hooks';
import { useConnection, usePatchedTasks } from '../lib/useLive';
import { sortTasks } from '../lib/tasklist';
import { texts } from '../lib/texts';
import { TaskTable } from '../components/TaskTable';
import { ProblemList } from '../components/Problems';
import { confirmBulkStart } from '../components/TaskTable';
import { joinList, matchesTags, splitList, taskWorkspaceKey, workspaceTitle } from '../lib/labels';
import { displayStatus, inTab, matchesSearch, parseTab, tabCounts } from '../lib/status';
import type { ProjectSummary, TaskState, WorkspaceSummary } from '../lib/types';
import { Icon } from '../components/Icon';
import { Chip, EmptyState, ErrorState, Loading, MissingState, SearchBox, Spinner, Tabs } from '../components/ui';

interface Data {
  ws: WorkspaceSummary;
  projects: ProjectSummary[];
  tasks: TaskState[];
}

/**
 * Start-all and stop-all for the workspace or one of its projects, in one request each. Start-all
 * asks first when tasks it would start miss required env values; stop-all is offered only while
 * something of the scope runs.
 */
function BulkButtons({ workspace, project, tasks, onDone }: { workspace: string; project?: string; tasks: TaskState[]; onDone: () => void }) {
  const [busy, setBusy] = useState<'' | 'start' | 'stop'>('');
  const [err, setErr] = useState('');
  const down = useConnection() === 'down';
  useEffect(() => {
    if (!down) setErr('');
  }, [down]);
  const running = tasks.some((t) => t.running);
  const run = async (action: 'start' | 'stop') => {
    setBusy(action);
    setErr('');
    try {
      let force = false;
      if (action === 'start') {
        const readiness = await api.tasksReadiness(workspace, project).catch(() => ({}));
        const confirmed = confirmBulkStart(tasks, readiness);
        if (confirmed === null) {
          setBusy('');
          return;
        }
        force = confirmed;
      }
      const r = await api.bulk({ action, workspace, project }, force);
      const failed = r.results.filter((x) => x.error);
      if (failed.length) setErr(failed.map((x) => `${x.key}: ${reasonText(x.error ?? '')}`).join('\n'));
    } catch (e) {
      setErr(errorText(e));
    }
    setBusy('');
    onDone();
  };
  const scope = project ?? 'workspace';
  return (
    <div className="row-actions" data-bulk={scope} title={err || undefined}>
      <button type="button" className="btn btn-sm" onClick={() => run('start')} disabled={!!busy || down} title={down ? texts.daemonDownAction : undefined}>
        {busy === 'start' ? <Spinner size={12} /> : <Icon name="restart" size={12} />} {texts.startAll}
      </button>
      <button
        type="button"
        className="btn btn-sm btn-danger-ghost"
        onClick={() => run('stop')}
        disabled={!!busy || down || !running}
        title={down ? texts.daemonDownAction : running ? undefined : texts.stopAllNothing}
      >
        {busy === 'stop' ? <Spinner size={12} /> : <Icon name="stop" size={12} />} {texts.stopAll}
      </button>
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
      ? { to: '/', label: texts.backToProjects }
      : from
        ? { to: from, label: texts.back }
        : { to: '/repos', label: texts.workspacePage.backToRepos };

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
  usePageTitle(res.data ? workspaceTitle(res.data.ws) : undefined);

  const liveTasks = usePatchedTasks(res.data?.tasks, res.reload, (k) => taskWorkspaceKey(k) === workspaceKey);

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
        {res.notFound ? (
          <MissingState title={texts.workspaceMissing} text={texts.workspaceMissingText} />
        ) : (
          <ErrorState message={res.error} onRetry={reloadPage} />
        )}
      </div>
    );
  if (!res.data)
    return (
      <div className="page">
        {backLink}
        <Loading />
      </div>
    );

  const { ws, projects } = res.data;
  const tasks = sortTasks(liveTasks ?? res.data.tasks);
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
          {ws.detached && <span className="badge badge-warn">{texts.detached}</span>}
        </div>
        <div className="path muted">{ws.rootDir}</div>
        <div className="ws-stats">
          <span className="mono muted">HEAD: {(ws.head ?? '').slice(0, 8) || '-'}</span>
          {ws.hasRunner && (
            <>
              <span className="stat">
                <b>{tasks.length}</b> {texts.workspacePage.tasks}
              </span>
              <span className="stat" data-running-count={runningCount}>
                <b>{runningCount}</b> {texts.workspacePage.running}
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
          <Icon name="refresh" className={res.loading ? 'spin' : ''} /> {texts.refresh}
        </button>
        {ws.hasRunner && projects.length > 0 && <BulkButtons workspace={workspaceKey} tasks={tasks} onDone={res.reload} />}
        <button type="button" className="btn btn-ghost" onClick={() => setDetails((d) => !d)}>
          <Icon name={details ? 'chevronUp' : 'chevronDown'} /> {details ? texts.workspacePage.hideDetails : texts.workspacePage.showDetails}
        </button>
      </div>
    </div>
  );

  let body;
  if (!ws.hasRunner) body = <EmptyState title={texts.workspacePage.noRunnerTitle} text={texts.workspacePage.noRunnerText} icon="info" />;
  else if (projects.length === 0) body = <EmptyState title={texts.workspacePage.noProjectsTitle} text={texts.workspacePage.noProjectsText} icon="folder" />;
  else
    body = (
      <>
        <div className="toolbar">
          <SearchBox value={q} onChange={(v) => setQuery({ q: orNull(v) })} placeholder={texts.workspacePage.search} />
        </div>
        {projects.length > 1 && (
          <div className="bulk-bar">
            {projects.map((p) => (
              <div key={p.key} className="bulk-bar">
                <span className="chip">{p.name}</span>
                <BulkButtons workspace={workspaceKey} project={p.key} tasks={tasks.filter((t) => t.key.split(':')[1] === p.key)} onDone={res.reload} />
              </div>
            ))}
          </div>
        )}
        {allTags.length > 0 && (
          <div className="tag-filter">
            <span className="muted small">{texts.workspacePage.tags}</span>
            {allTags.map((g) => (
              <Chip key={g} active={tags.includes(g)} onClick={() => toggleTag(g)}>
                {g}
              </Chip>
            ))}
            {tags.length > 0 && (
              <button type="button" className="link-btn small" onClick={() => setQuery({ tags: null })}>
                {texts.workspacePage.clearTags}
              </button>
            )}
          </div>
        )}
        <Tabs value={tab} counts={counts} onChange={(t) => setQuery({ tab: t === 'all' ? null : t })} />
        {shown.length === 0 ? (
          <EmptyState title={texts.noMatchingTasks} text={texts.adjustFilters} icon="list" />
        ) : (
          <TaskTable tasks={shown} mobile={mobile} now={now} problems={ws.problems} showTags simpleStatus />
        )}
      </>
    );

  return (
    <div className="page">
      {backLink}
      {header}
      <ProblemList problems={ws.problems} />
      {body}
    </div>
  );
}
