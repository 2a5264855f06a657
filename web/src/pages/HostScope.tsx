import { Link, useLocation, useParams } from 'react-router';
import { api } from '../lib/api';
import { useAsync, usePageTitle } from '../lib/hooks';
import { useFeedReload } from '../lib/useLive';
import { lastPathSegment } from '../lib/labels';
import { texts } from '../lib/texts';
import { displayStatus, runReadiness } from '../lib/status';
import type { VelmoraScope } from '../lib/types';
import { Icon } from '../components/Icon';
import { EmptyState, Spinner, StatusBadge } from '../components/ui';

export function HostScopePage() {
  const { projectId = '', taskId } = useParams();
  const loc = useLocation();
  const res = useAsync<VelmoraScope>(() => api.velmoraScope(projectId, taskId), [projectId, taskId]);
  usePageTitle(res.data?.context.label || projectId);
  useFeedReload(res.reload);
  const isTask = taskId !== undefined;

  const back = (
    <Link to="/" className="back-link">
      <Icon name="arrowLeft" /> {texts.backToProjects}
    </Link>
  );

  if (res.loading && !res.data) {
    return (
      <div className="page">
        {back}
        <div className="state-box loading-state">
          <Spinner size={22} />
          <div className="state-text">{texts.hostScopePage.loading}</div>
        </div>
      </div>
    );
  }
  if (res.error || !res.data) {
    return (
      <div className="page">
        {back}
        <div className="state-box error-state" role="alert">
          <Icon name="alert" size={28} />
          <div className="state-title">{texts.loadFailed}</div>
          <div className="state-text">{res.error || texts.hostScopePage.loadFailed}</div>
          <button type="button" className="btn" onClick={() => window.location.reload()}>
            <Icon name="refresh" /> {texts.retry}
          </button>
        </div>
      </div>
    );
  }

  const { context, workspaces } = res.data;
  const title = isTask ? context.label || texts.hostScopePage.task : texts.hostScopePage.project;
  return (
    <div className="page">
      {back}
      <div className="card scope-header">
        <div>
          <div className="eyebrow">{isTask ? texts.hostScopePage.taskContext : texts.hostScopePage.projectContext}</div>
          <h1>{title}</h1>
          <div className="small muted mono">
            {'Project: ' + projectId}
            {isTask && ' / Task: ' + taskId}
          </div>
        </div>
        {context.returnUrl && (
          <a className="btn" href={context.returnUrl}>
            <Icon name="external" /> {texts.hostScopePage.backToHost}
          </a>
        )}
      </div>
      {workspaces.length === 0 ? (
        <EmptyState
          title={texts.hostScopePage.noWorkspaceTitle}
          text={texts.hostScopePage.noWorkspaceText}
          icon="folder"
        />
      ) : (
        workspaces.map((v, i) => (
          <section key={v.rootDir + i} className="card scope-view">
            <div className="scope-view-head">
              <div>
                <div className="scope-view-title">
                  <Icon name="branch" /> {v.label || v.velmoraTaskId || v.branch || lastPathSegment(v.rootDir) || texts.hostScopePage.task}
                </div>
                <div className="path muted">{v.rootDir}</div>
              </div>
              {v.workspaceKey && (
                <Link to={`/workspaces/${encodeURIComponent(v.workspaceKey)}`} state={{ from: loc.pathname + loc.search }} className="btn btn-sm">
                  {texts.hostScopePage.openWorkspace}
                </Link>
              )}
            </div>
            {v.tasks.length === 0 ? (
              <div className="muted small scope-empty">
                {texts.hostScopePage.noTasks}
              </div>
            ) : (
              <ul className="scope-tasks">
                {v.tasks.map((t) => (
                  <li key={t.key}>
                    <Link to={`/tasks/${encodeURIComponent(t.key)}`} state={{ from: loc.pathname + loc.search }} className="scope-task">
                      <div className="scope-task-main">
                        <span className="task-link">{t.name}</span>
                        {t.description && <span className="small muted ellipsis">{t.description}</span>}
                      </div>
                      <StatusBadge status={displayStatus(t, true)} ready={runReadiness(t, true)} readyAt={t.readyAt} />
                    </Link>
                  </li>
                ))}
              </ul>
            )}
          </section>
        ))
      )}
    </div>
  );
}
