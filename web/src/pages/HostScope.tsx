import { Link, useLocation, useParams } from 'react-router';
import { api } from '../lib/api';
import { useAsync, usePageTitle } from '../lib/hooks';
import { useFeedReload } from '../lib/useLive';
import { lastPathSegment } from '../lib/labels';
import { displayStatus } from '../lib/status';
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
      <Icon name="arrowLeft" /> 返回项目列表
    </Link>
  );

  if (res.loading && !res.data) {
    return (
      <div className="page">
        {back}
        <div className="state-box loading-state">
          <Spinner size={22} />
          <div className="state-text">正在加载 Velmora 上下文...</div>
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
          <div className="state-title">加载失败</div>
          <div className="state-text">{res.error || '加载 Velmora 上下文失败'}</div>
          <button type="button" className="btn" onClick={() => window.location.reload()}>
            <Icon name="refresh" /> 重试
          </button>
        </div>
      </div>
    );
  }

  const { context, workspaces } = res.data;
  const title = isTask ? context.label || 'Velmora 任务' : 'Velmora 项目';
  return (
    <div className="page">
      {back}
      <div className="card scope-header">
        <div>
          <div className="eyebrow">{isTask ? 'Velmora 任务上下文' : 'Velmora 项目上下文'}</div>
          <h1>{title}</h1>
          <div className="small muted mono">
            {'Project: ' + projectId}
            {isTask && ' / Task: ' + taskId}
          </div>
        </div>
        {context.returnUrl && (
          <a className="btn" href={context.returnUrl}>
            <Icon name="external" /> 返回 Velmora
          </a>
        )}
      </div>
      {workspaces.length === 0 ? (
        <EmptyState
          title="没有找到对应的 vantor 工作区"
          text="当前 Velmora 上下文还没有可用的 worktree，或该目录尚未被 vantor 扫描到。"
          icon="folder"
        />
      ) : (
        workspaces.map((v, i) => (
          <section key={v.rootDir + i} className="card scope-view">
            <div className="scope-view-head">
              <div>
                <div className="scope-view-title">
                  <Icon name="branch" /> {v.label || v.velmoraTaskId || v.branch || lastPathSegment(v.rootDir) || 'Velmora 任务'}
                </div>
                <div className="path muted">{v.rootDir}</div>
              </div>
              {v.workspaceKey && (
                <Link to={`/workspaces/${encodeURIComponent(v.workspaceKey)}`} state={{ from: loc.pathname + loc.search }} className="btn btn-sm">
                  打开工作区
                </Link>
              )}
            </div>
            {v.tasks.length === 0 ? (
              <div className="muted small scope-empty">
                该目录下还没有发现 vantor 任务。请在对应 worktree 中添加 `.vantor/project.yaml` 和任务配置。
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
                      <StatusBadge status={displayStatus(t, true)} />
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
