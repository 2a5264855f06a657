import { api } from '../lib/api';
import { useAsync, usePageTitle } from '../lib/hooks';
import { texts } from '../lib/texts';
import type { RunnerInfo } from '../lib/types';
import { ErrorState, PageHeader } from '../components/ui';

export function SettingsPage() {
  const res = useAsync<RunnerInfo>(() => api.runner(), []);
  const runner = res.data;
  usePageTitle(texts.nav.settings);
  return (
    <div className="page">
      <PageHeader title={texts.nav.settings} />
      {res.error && !runner ? (
        <ErrorState message={res.error} onRetry={res.reload} />
      ) : (
        <section className="card settings-card">
          <h2>{texts.settingsPage.runner}</h2>
          <label className="form-field">
            <span className="form-label">{texts.settingsPage.runnerName}</span>
            <input className="field" readOnly value={runner?.name ?? ''} placeholder={texts.settingsPage.runnerNameUnset} />
            <span className="small muted">{texts.settingsPage.runnerNameSource}</span>
          </label>
          <label className="form-field">
            <span className="form-label">{texts.settingsPage.hostname}</span>
            <input className="field" readOnly value={runner?.hostname ?? ''} placeholder={texts.settingsPage.hostnameUnknown} />
          </label>
        </section>
      )}
    </div>
  );
}
