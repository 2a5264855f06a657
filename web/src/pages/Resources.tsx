import { useEffect, useMemo, useState } from 'react';
import { Link } from 'react-router';
import { api, errorText } from '../lib/api';
import { copyText } from '../lib/copy';
import { orNull, useAsync, usePageTitle, useQueryState, useScrollRestore } from '../lib/hooks';
import { workspaceLabelOf } from '../lib/tasklist';
import { texts } from '../lib/texts';
import { useActionError } from '../lib/useLive';
import {
  accessOptions,
  filterLinkItems,
  linkItems,
  projectOptions,
  resourceRows,
  sortLinkItems,
  statusOptions,
  topTags,
  taskKeyName,
  taskKeysOf,
  type LinkItem,
} from '../lib/resources';
import type { Problem, ResolvedResource, WorkspaceSummary } from '../lib/types';
import { ProblemList } from '../components/Problems';
import { Icon } from '../components/Icon';
import { Chip, EmptyState, ErrorState, Loading, PageHeader, SearchBox, Spinner } from '../components/ui';

function ResStatus({ status }: { status: string }) {
  const s = status || 'unknown';
  return (
    <span className={'badge res-' + (statusOptions.includes(s) ? s : 'unknown')} data-res-status={s}>
      {texts.resourcesPage.statuses[s] ?? s}
    </span>
  );
}

/** The tasks a resource follows, each a link to its page. */
function TaskLinks({ r }: { r: ResolvedResource }) {
  const keys = taskKeysOf(r);
  if (!keys.length) return null;
  return (
    <div className="small ellipsis" data-res-tasks>
      {texts.resourcesPage.task}
      {keys.map((k, i) => (
        <span key={k}>
          {i > 0 && ', '}
          <Link to={`/tasks/${encodeURIComponent(k)}`} className="task-link" data-task-link={k}>
            {taskKeyName(k)}
          </Link>
        </span>
      ))}
    </div>
  );
}

function LinkCard({ item, wsLabel }: { item: LinkItem; wsLabel: (key: string) => string }) {
  return (
    <div className="card link-card" data-link={item.url}>
      <div className="link-card-head">
        <div className="link-title ellipsis" title={item.title}>
          {item.title}
        </div>
        <ResStatus status={item.status} />
        {item.port !== null && <span className="badge badge-muted mono">:{item.port}</span>}
      </div>
      <div className="small muted ellipsis" data-ws title={item.resource.rootDir || item.resource.workspaceKey}>
        <Icon name="branch" size={11} /> {wsLabel(item.resource.workspaceKey)}
      </div>
      <a className="link-url mono ellipsis" href={item.openable ? item.url : undefined} target="_blank" rel="noreferrer" title={item.url}>
        {item.url}
      </a>
      <div className="chips">
        {item.access && <span className="chip chip-info">{texts.resourcesPage.accessLabels[item.access] ?? item.access}</span>}
        <span className="chip">{item.source}</span>
        {item.project && <span className="chip">{item.project}</span>}
        {item.hostPort && <span className="chip mono">{item.hostPort}</span>}
      </div>
      <TaskLinks r={item.resource} />
      {item.description && <div className="small muted">{item.description}</div>}
      {item.tags.length > 0 && (
        <div className="chips">
          {item.tags.slice(0, 6).map((t) => (
            <span key={t} className="chip chip-tag">
              #{t}
            </span>
          ))}
        </div>
      )}
      <div className="link-actions">
        <button type="button" className="btn btn-sm btn-primary" disabled={!item.openable} onClick={() => window.open(item.url, '_blank', 'noopener')}>
          <Icon name="external" /> {texts.resourcesPage.open}
        </button>
        <button type="button" className="btn btn-sm" onClick={() => copyText(item.url)}>
          <Icon name="copy" /> {texts.resourcesPage.copyUrl}
        </button>
        <button type="button" className="btn btn-sm" onClick={() => copyText(item.hostPort)} disabled={!item.hostPort}>
          <Icon name="copy" /> {texts.resourcesPage.copyHostPort}
        </button>
      </div>
    </div>
  );
}

function ResourceCard({ r, links, wsLabel }: { r: ResolvedResource; links: LinkItem[]; wsLabel: (key: string) => string }) {
  return (
    <div className="card link-card" data-resource={r.id}>
      <div className="link-card-head">
        <div className="link-title ellipsis">{r.name}</div>
        <ResStatus status={r.status || 'unknown'} />
        {r.kind && <span className="badge badge-muted">{r.kind}</span>}
      </div>
      <div className="small ellipsis" data-ws title={r.rootDir || r.workspaceKey}>
        <Icon name="branch" size={11} /> {wsLabel(r.workspaceKey)}
      </div>
      {r.description && <div className="small muted">{r.description}</div>}
      <TaskLinks r={r} />
      <div className="small muted mono ellipsis">
        {texts.resourcesPage.workspace}
        {r.rootDir || r.workspaceKey}
      </div>
      <div className="small muted">
        {texts.resourcesPage.projectLabel}
        {r.projectKey || '-'}
      </div>
      <div className="small muted">{texts.resourcesPage.linkCount(links.length)}</div>
      <ul className="res-links">
        {links.slice(0, 4).map((l) => (
          <li key={l.key}>
            <a className="mono ellipsis" href={l.openable ? l.url : undefined} target="_blank" rel="noreferrer" title={l.url}>
              {l.title}: {l.url}
            </a>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function ResourcesPage() {
  const [params, setQuery] = useQueryState();
  const workspace = params.get('workspace') ?? '';
  const project = params.get('project') ?? '';
  const q = params.get('q') ?? '';
  const view = params.get('view') === 'resources' ? 'resources' : 'links';
  const status = params.get('status') ?? '';
  const access = params.get('access') ?? '';
  const tag = params.get('tag') ?? '';
  const [reloading, setReloading] = useState(false);
  const [actionError, setActionError, down] = useActionError();
  const [problems, setProblems] = useState<Problem[]>([]);

  // The search text goes to the server after a short pause.
  const [qSent, setQSent] = useState(q);
  useEffect(() => {
    const id = window.setTimeout(() => setQSent(q), 300);
    return () => window.clearTimeout(id);
  }, [q]);

  const workspaces = useAsync<WorkspaceSummary[]>(() => api.workspaces(), []);
  // Two worktrees declare the same resources; the workspace tells their cards apart.
  const wsLabel = (key: string) => workspaceLabelOf(workspaces.data, key);
  usePageTitle(texts.resourcesPage.title);
  const res = useAsync<ResolvedResource[]>(
    () => api.resources(workspace || undefined, project || undefined, qSent.trim() || undefined),
    [workspace, project, qSent],
  );
  useScrollRestore(!!res.data);

  const items = useMemo(() => sortLinkItems(linkItems(res.data ?? [])), [res.data]);
  const filtered = useMemo(() => filterLinkItems(items, { status, access, tag }), [items, status, access, tag]);
  const rows = useMemo(() => resourceRows(filtered), [filtered]);
  const tags = useMemo(() => topTags(items, 12), [items]);
  const projects = projectOptions(res.data ?? [], project);

  const rescan = async () => {
    setReloading(true);
    setActionError('');
    try {
      const r = await api.reload();
      setProblems(r.problems ?? []);
    } catch (e) {
      setActionError(errorText(e));
    }
    setReloading(false);
    workspaces.reload();
    res.reload();
  };

  let body;
  if (res.error && !res.data) body = <ErrorState message={res.error} onRetry={res.reload} />;
  else if (!res.data) body = <Loading />;
  else if ((view === 'links' ? filtered.length : rows.length) === 0) body = <EmptyState title={texts.resourcesPage.empty} icon="link" />;
  else if (view === 'links')
    body = (
      <div className="card-grid">
        {filtered.map((it) => (
          <LinkCard key={it.key} item={it} wsLabel={wsLabel} />
        ))}
      </div>
    );
  else
    body = (
      <div className="card-grid">
        {rows.map((r) => (
          <ResourceCard key={r.resource.id} r={r.resource} links={r.links} wsLabel={wsLabel} />
        ))}
      </div>
    );

  return (
    <div className="page">
      <PageHeader
        title={texts.resourcesPage.title}
        description={texts.resourcesPage.description}
        actions={
          <>
            <div className="segmented" role="group">
              <button type="button" className={view === 'links' ? 'active' : ''} onClick={() => setQuery({ view: null })}>
                {texts.resourcesPage.links}
              </button>
              <button type="button" className={view === 'resources' ? 'active' : ''} onClick={() => setQuery({ view: 'resources' })}>
                {texts.resourcesPage.title}
              </button>
            </div>
            <button type="button" className="btn" onClick={rescan} disabled={reloading || down}>
              {reloading ? <Spinner /> : <Icon name="refresh" />} {texts.resourcesPage.rescan}
            </button>
          </>
        }
      />
      {actionError && <div className="inline-error">{actionError}</div>}
      <ProblemList problems={problems} />
      <div className="toolbar">
        <SearchBox value={q} onChange={(v) => setQuery({ q: orNull(v) })} placeholder={texts.resourcesPage.search} />
        <select
          className="select"
          value={workspace}
          onChange={(e) => setQuery({ workspace: orNull(e.target.value), project: null })}
          aria-label={texts.workspace}
        >
          <option value="">{texts.resourcesPage.allWorkspaces}</option>
          {(workspaces.data ?? []).map((w) => (
            <option key={w.key} value={w.key}>
              {w.rootDir}
            </option>
          ))}
          {workspace && !(workspaces.data ?? []).some((w) => w.key === workspace) && <option value={workspace}>{workspace}</option>}
        </select>
        <select className="select" value={project} onChange={(e) => setQuery({ project: orNull(e.target.value) })} aria-label={texts.resourcesPage.project}>
          <option value="">{texts.resourcesPage.allProjects}</option>
          {projects.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
        <select className="select" value={status} onChange={(e) => setQuery({ status: orNull(e.target.value) })} aria-label={texts.resourcesPage.status}>
          <option value="">{texts.resourcesPage.allStatuses}</option>
          {statusOptions.map((s) => (
            <option key={s} value={s}>
              {texts.resourcesPage.statuses[s] ?? s}
            </option>
          ))}
        </select>
        <select className="select" value={access} onChange={(e) => setQuery({ access: orNull(e.target.value) })} aria-label={texts.resourcesPage.access}>
          <option value="">{texts.resourcesPage.allAccess}</option>
          {accessOptions.map((s) => (
            <option key={s} value={s}>
              {texts.resourcesPage.accessLabels[s] ?? s}
            </option>
          ))}
        </select>
      </div>
      <div className="tag-filter">
        <Chip active={!tag} onClick={() => setQuery({ tag: null })}>
          {texts.resourcesPage.allTags}
        </Chip>
        {tags.map((t) => (
          <Chip key={t} active={tag === t} onClick={() => setQuery({ tag: tag === t ? null : t })}>
            #{t}
          </Chip>
        ))}
        {tag && !tags.includes(tag) && (
          <Chip active onClick={() => setQuery({ tag: null })}>
            #{tag}
          </Chip>
        )}
      </div>
      <div className="counters small muted" data-counts={`${filtered.length}/${rows.length}`}>
        <span>{texts.resourcesPage.count(filtered.length, rows.length)}</span>
      </div>
      {body}
    </div>
  );
}
