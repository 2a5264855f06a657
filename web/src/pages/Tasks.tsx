import { useEffect, useMemo, useState } from 'react';
import { api } from '../lib/api';
import { useApp } from '../lib/app';
import { orNull, useAsync, useMediaQuery, useNow, usePageTitle, useQueryState, useScrollRestore } from '../lib/hooks';
import { useLiveTasks, useProblems } from '../lib/useLive';
import { sortTasks, workspaceLabelOf } from '../lib/tasklist';
import { TaskTable } from '../components/TaskTable';
import { texts } from '../lib/texts';
import { taskWorkspaceKey, workspaceOptionLabel } from '../lib/labels';
import {
  displayStatus,
  inTab,
  isActive,
  matchesSearch,
  parseTab,
  tabCounts,
} from '../lib/status';
import type { ReadinessReport, RepoSummary, WorkspaceSummary } from '../lib/types';
import { Icon } from '../components/Icon';
import { EmptyState, ErrorState, Loading, PageHeader, SearchBox, Tabs } from '../components/ui';

interface Filters {
  repos: RepoSummary[];
  workspaces: WorkspaceSummary[];
}

export function TasksPage() {
  const { mode } = useApp();
  const host = mode === 'host';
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
  const tasks = useLiveTasks(() => api.tasks(wsKey || undefined, projectKey || undefined), [wsKey, projectKey], (k) => !wsKey || taskWorkspaceKey(k) === wsKey);
  const problems = useProblems(wsKey || undefined);
  usePageTitle(host ? texts.nav.hostTasks : texts.nav.tasks);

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
    // Readiness follows the loads of the list, not each live change of a row.
  }, [tasks.loading, wsKey, projectKey]);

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
    return sortTasks(
      list.filter((t) => matchesSearch(t, q)),
      (k) => workspaceLabelOf(filters.data?.workspaces, taskWorkspaceKey(k)),
    );
  }, [tasks.data, host, repo, workspace, filters.data, repoWorkspaces, q]);
  const wsLabel = (k: string) => workspaceLabelOf(filters.data?.workspaces, taskWorkspaceKey(k));
  // The column is only worth its width when rows of more than one workspace can show.
  const showWs = workspace === 'all' && (filters.data?.workspaces.length ?? 0) > 1;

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

  const title = host ? texts.nav.hostTasks : texts.nav.tasks;
  const header = (
    <PageHeader
      title={title}
      actions={
        <button type="button" className="btn" onClick={reloadAll} disabled={tasks.loading}>
          <Icon name="refresh" className={tasks.loading ? 'spin' : ''} /> {texts.refresh}
        </button>
      }
    />
  );

  const toolbar = (
    <div className="toolbar">
      <select className="select" value={repo} onChange={(e) => chooseRepo(e.target.value)} aria-label={texts.tasksPage.repo}>
        <option value="all">{texts.tasksPage.allRepos}</option>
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
        aria-label={texts.workspace}
      >
        <option value="all">{texts.tasksPage.allWorkspaces}</option>
        {repoWorkspaces.map((w) => (
          <option key={w.key} value={w.key}>
            {workspaceOptionLabel(w)}
          </option>
        ))}
        {workspace !== 'all' && !repoWorkspaces.some((w) => w.key === workspace) && <option value={workspace}>{workspace.slice(0, 8)}</option>}
      </select>
      <SearchBox value={q} onChange={(v) => setQuery({ q: orNull(v) })} placeholder={texts.tasksPage.search} />
    </div>
  );

  let body;
  if (tasks.error && !tasks.data) body = <ErrorState message={tasks.error} onRetry={reloadAll} />;
  else if (!tasks.data) body = <Loading />;
  else if (shown.length === 0) body = <EmptyState title={texts.noMatchingTasks} text={texts.adjustFilters} icon="list" />;
  else
    body = (
      <TaskTable
        tasks={shown}
        mobile={mobile}
        now={now}
        workspaceOf={showWs ? wsLabel : undefined}
        readiness={{ reports: readiness, loading: readinessLoading }}
        problems={problems}
        showProject
        showRunId
      />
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
