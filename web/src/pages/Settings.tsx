import { api } from '../lib/api';
import { useAsync, usePageTitle } from '../lib/hooks';
import type { RunnerInfo } from '../lib/types';
import { ErrorState, PageHeader } from '../components/ui';

export function SettingsPage() {
  const res = useAsync<RunnerInfo>(() => api.runner(), []);
  const runner = res.data;
  usePageTitle('设置');
  return (
    <div className="page">
      <PageHeader title="设置" />
      {res.error && !runner ? (
        <ErrorState message={res.error} onRetry={res.reload} />
      ) : (
        <section className="card settings-card">
          <h2>Runner</h2>
          <label className="form-field">
            <span className="form-label">Runner 名称</span>
            <input className="field" readOnly value={runner?.name ?? ''} placeholder="(未配置)" />
            <span className="small muted">来自 vantor.yaml 的 runner.name</span>
          </label>
          <label className="form-field">
            <span className="form-label">机器 Hostname</span>
            <input className="field" readOnly value={runner?.hostname ?? ''} placeholder="(未知)" />
          </label>
        </section>
      )}
    </div>
  );
}
