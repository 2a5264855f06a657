import { useMemo, useState } from 'react';
import { Link, useLocation } from 'react-router';
import { api, errorText } from '../lib/api';
import { useApp } from '../lib/app';
import { useAsync, usePageTitle, useQueryState, useScrollRestore } from '../lib/hooks';
import { ProblemList } from '../components/Problems';
import { useFeedReload, useActionError } from '../lib/useLive';
import { groupWorkspaces, joinList, splitList, workspaceLabel } from '../lib/labels';
import { texts } from '../lib/texts';
import type { Problem, RepoSummary, WorkspaceSummary } from '../lib/types';
import { Icon } from '../components/Icon';
import { EmptyState, ErrorState, Loading, PageHeader, Spinner } from '../components/ui';

interface Data {
  repos: RepoSummary[];
  workspaces: WorkspaceSummary[];
}

export function ReposPage() {
  const { mode } = useApp();
  const L = texts.reposPage[mode];
  const loc = useLocation();
  const [params, setQuery] = useQueryState();
  const [overrides, setOverrides] = useState<Record<string, WorkspaceSummary[]>>({});
  const [refreshing, setRefreshing] = useState<Record<string, boolean>>({});
  const [reloading, setReloading] = useState(false);
  const [actionError, setActionError, down] = useActionError();
  const [problems, setProblems] = useState<Problem[]>([]);
  usePageTitle(L.title);

  const res = useAsync<Data>(async () => {
    const [repos, workspaces] = await Promise.all([api.repos(), api.workspaces()]);
    setOverrides({});
    return { repos, workspaces };
  }, []);
  useScrollRestore(!!res.data);
  // Task changes do not show here; a rescan that adds or drops workspaces does.
  useFeedReload(res.reload, () => false);

  const groups = useMemo(() => {
    if (!res.data) return new Map<string, WorkspaceSummary[]>();
    const g = groupWorkspaces(res.data.repos, res.data.workspaces);
    for (const r of res.data.repos) {
      const o = overrides[r.key];
      if (o) g.set(r.key, groupWorkspaces([r], o.map((w) => ({ ...w, repoKey: r.key }))).get(r.key) ?? []);
    }
    return g;
  }, [res.data, overrides]);

  const expandedParam = params.get('expanded');
  const expanded = new Set<string>(
    expandedParam === null ? (res.data?.repos ?? []).map((r) => r.key) : splitList(expandedParam),
  );

  const toggle = (key: string) => {
    const next = new Set(expanded);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    setQuery({ expanded: joinList(next) });
  };

  const refreshRepo = async (key: string) => {
    setRefreshing((r) => ({ ...r, [key]: true }));
    setActionError('');
    try {
      await api.refreshRepo(key);
      const list = await api.repoWorkspaces(key);
      setOverrides((o) => ({ ...o, [key]: list }));
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      setRefreshing((r) => ({ ...r, [key]: false }));
    }
  };

  const reloadAll = async () => {
    setReloading(true);
    setActionError('');
    try {
      const r = await api.reload();
      setProblems(r.problems ?? []);
    } catch (e) {
      setActionError(errorText(e));
    }
    setReloading(false);
    res.reload();
  };

  const header = (
    <PageHeader
      title={L.title}
      description={L.description}
      actions={
        <button type="button" className="btn" onClick={reloadAll} disabled={reloading || down}>
          {reloading ? <Spinner /> : <Icon name="refresh" />}
          {reloading ? texts.reposPage.reloading : L.reload}
        </button>
      }
    />
  );

  if (res.error && !res.data) {
    return (
      <div className="page">
        {header}
        <ErrorState message={res.error} onRetry={res.reload} />
      </div>
    );
  }
  if (!res.data) {
    return (
      <div className="page">
        {header}
        <Loading />
      </div>
    );
  }

  const repos = res.data.repos;
  return (
    <div className="page">
      {header}
      {actionError && <div className="inline-error">{actionError}</div>}
      <ProblemList problems={problems} />
      {repos.length === 0 ? (
        <EmptyState title={L.emptyTitle} text={L.emptyText} icon="git" />
      ) : (
        <div className="repo-list">
          {repos.map((repo) => {
            const open = expanded.has(repo.key);
            const list = groups.get(repo.key) ?? [];
            return (
              <section key={repo.key} className="card repo-card" data-repo={repo.key}>
                <div className="repo-row">
                  <button type="button" className="icon-btn" onClick={() => toggle(repo.key)} aria-expanded={open} aria-label={open ? texts.fold : texts.unfold}>
                    <Icon name={open ? 'chevronDown' : 'chevronRight'} />
                  </button>
                  <div className="repo-main" onClick={() => toggle(repo.key)}>
                    <div className="repo-title">
                      <Icon name={mode === 'host' ? 'folder' : 'git'} />
                      <span className="repo-name">{repo.name}</span>
                      <span className="badge badge-muted">
                        {repo.workspacesCount} {L.countSuffix}
                      </span>
                    </div>
                    <div className="path muted">{repo.rootDir}</div>
                  </div>
                  <button
                    type="button"
                    className="icon-btn"
                    title={L.refreshTip}
                    aria-label={L.refreshTip}
                    onClick={() => refreshRepo(repo.key)}
                    disabled={!!refreshing[repo.key] || down}
                  >
                    <Icon name="refresh" className={refreshing[repo.key] ? 'spin' : ''} />
                  </button>
                </div>
                {open && (
                  <div className="ws-list">
                    {list.length === 0 ? (
                      <div className="ws-empty muted">{L.noWorkspaces}</div>
                    ) : (
                      list.map((ws) => (
                        <Link
                          key={ws.key}
                          to={`/workspaces/${encodeURIComponent(ws.key)}`}
                          state={{ from: loc.pathname + loc.search }}
                          className="ws-row"
                        >
                          <Icon name="branch" className="muted" />
                          <div className="ws-main">
                            <div className="ws-title">
                              <span className="ws-label">{workspaceLabel(ws, repo)}</span>
                              {ws.detached && <span className="badge badge-warn">{texts.detached}</span>}
                              {!ws.hasRunner && <span className="badge badge-muted">{L.notConfigured}</span>}
                            </div>
                            <div className="path muted">{ws.rootDir}</div>
                          </div>
                          <div className="ws-head mono muted">HEAD: {(ws.head ?? '').slice(0, 8) || '-'}</div>
                          <Icon name="chevronRight" className="muted" />
                        </Link>
                      ))
                    )}
                  </div>
                )}
              </section>
            );
          })}
        </div>
      )}
    </div>
  );
}
