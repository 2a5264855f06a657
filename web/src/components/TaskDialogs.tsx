import { useEffect, useMemo, useState } from 'react';
import { api, errorText } from '../lib/api';
import { downloadText } from '../lib/copy';
import { REDACTED, envRows, envViewMap, hasRedacted, hasRevealable, rowsJSON } from '../lib/env';
import { texts } from '../lib/texts';
import { lastPathSegment } from '../lib/labels';
import { latestLogDir, latestLogFile, runDirName } from '../lib/logs';
import type { ExplainReport, ExplainVariable, InjectedEnvs, TaskState } from '../lib/types';
import { Icon } from './Icon';
import { Chip, CopyButton, Dialog, SelectedField, Spinner } from './ui';

export function TitleDialog({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <Dialog title={texts.titleDialog} onClose={onClose}>
      <div className="field-row">
        <SelectedField value={title} />
        <CopyButton text={title} />
      </div>
    </Dialog>
  );
}

export function PathDialog({
  kind,
  logDir,
  file,
  onClose,
}: {
  kind: 'file' | 'dir';
  logDir: string | undefined;
  file: string;
  onClose: () => void;
}) {
  const title = kind === 'file' ? texts.logFilePath : texts.logDirPath;
  const path = logDir ? (kind === 'file' ? latestLogFile(logDir, file || '') : latestLogDir(logDir)) : '';
  return (
    <Dialog title={title} onClose={onClose}>
      {!logDir ? (
        <div className="muted">{texts.pathDialog.noLogDir}</div>
      ) : (
        <div className="stack">
          <div className="field-row">
            <SelectedField value={path} />
            <CopyButton text={path} />
          </div>
          <div className="small muted">
            {texts.pathDialog.runDir}<span className="mono">{runDirName(logDir)}</span>
          </div>
          <div className="small muted">{texts.pathDialog.selectHint}</div>
        </div>
      )}
    </Dialog>
  );
}

export function YamlDialog({ task, onClose }: { task: TaskState; onClose: () => void }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let alive = true;
    setText(null);
    setError('');
    api
      .taskSource(task.key)
      .then((t) => alive && setText(t))
      .catch((e) => alive && setError(errorText(e)));
    return () => {
      alive = false;
    };
  }, [task.key, tick]);
  const name = lastPathSegment(task.sourcePath || '') || 'task.yaml';
  return (
    <Dialog
      title={texts.yamlDialog}
      wide
      onClose={onClose}
      actions={
        <>
          <button type="button" className="btn btn-sm" onClick={() => setTick((t) => t + 1)}>
            <Icon name="refresh" /> {texts.refresh}
          </button>
          <CopyButton text={text ?? ''} className="btn btn-sm" />
          <button type="button" className="btn btn-sm" onClick={() => downloadText(name, text ?? '')} disabled={text === null}>
            <Icon name="download" /> {texts.download}
          </button>
        </>
      }
    >
      <div className="small muted mono path">{task.sourcePath}</div>
      {error ? (
        <div className="inline-error">{error}</div>
      ) : text === null ? (
        <div className="muted">{texts.loading}</div>
      ) : (
        <pre className="code-block">{text}</pre>
      )}
    </Dialog>
  );
}

export function EnvDialog({ task, refresh, onClose }: { task: TaskState; refresh: number; onClose: () => void }) {
  const [source, setSource] = useState<'current' | 'next'>(task.running ? 'current' : 'next');
  const [snap, setSnap] = useState<InjectedEnvs | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [view, setView] = useState('');
  const [search, setSearch] = useState('');
  const [reveal, setReveal] = useState(false);

  useEffect(() => {
    if (!task.running && source === 'current') setSource('next');
  }, [task.running, source]);

  useEffect(() => {
    let alive = true;
    setLoading(true);
    setError('');
    (source === 'current' ? api.taskEnvs(task.key) : api.taskEnvsNext(task.key))
      .then((s) => {
        if (!alive) return;
        setSnap(s);
        setView((v) => {
          const names = (s.processes ?? []).map((p) => p.name);
          if (v === 'base' || names.includes(v)) return v;
          return names[0] ?? 'base';
        });
      })
      .catch((e) => {
        if (!alive) return;
        setSnap(null);
        setError(errorText(e));
      })
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [task.key, source, refresh]);

  const viewMap = useMemo(() => envViewMap(snap, view || 'base'), [snap, view]);
  const rows = useMemo(() => envRows(viewMap, search, reveal), [viewMap, search, reveal]);
  const revealable = hasRevealable(viewMap);
  const redacted = hasRedacted(viewMap);

  return (
    <Dialog title={texts.envDialog.title} wide onClose={onClose}>
      <div className="small muted">{texts.envDialog.intro}</div>
      <div className="toolbar">
        <select className="select" value={source} onChange={(e) => setSource(e.target.value as 'current' | 'next')} aria-label={texts.envDialog.sourceLabel}>
          {task.running && <option value="current">{texts.envDialog.current}</option>}
          <option value="next">{texts.envDialog.next}</option>
        </select>
        <select className="select" value={view || 'base'} onChange={(e) => setView(e.target.value)} aria-label={texts.envDialog.viewLabel}>
          <option value="base">{texts.envDialog.base}</option>
          {(snap?.processes ?? []).map((p) => (
            <option key={p.name} value={p.name}>
              {texts.envDialog.process(p.name)}
            </option>
          ))}
        </select>
        <label className="search">
          <Icon name="search" />
          <input type="search" value={search} placeholder={texts.envDialog.search} onChange={(e) => setSearch(e.target.value)} />
        </label>
        {revealable && (
          <label className="check">
            <input type="checkbox" checked={reveal} onChange={(e) => setReveal(e.target.checked)} /> {texts.revealSensitive}
          </label>
        )}
      </div>
      {redacted && (
        <div className="small muted" data-redacted>
          <Icon name="info" size={12} /> {texts.redactedByServer}: <span className="mono">{REDACTED}</span>
        </div>
      )}
      <div className="env-meta">
        <span className="small muted mono">runId: {snap?.runId ?? '-'}</span>
        {loading && <Spinner />}
        <CopyButton text={rowsJSON(rows)} label={texts.envDialog.copyJson} className="btn btn-sm" />
      </div>
      {error && <div className="inline-error">{error}</div>}
      {rows.length === 0 ? (
        <div className="muted env-empty">{texts.envDialog.empty}</div>
      ) : (
        <div className="env-table-wrap">
          <table className="table env-table">
            <thead>
              <tr>
                <th>{texts.envDialog.keyColumn}</th>
                <th>{texts.envDialog.valueColumn}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.key}>
                  <td className="mono">{r.key}</td>
                  <td className="mono break">{r.value}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Dialog>
  );
}

function shownVarValue(v: ExplainVariable): string {
  return v.displayValue ?? v.value ?? '';
}

export function ExplainDialog({
  explain,
  onRefresh,
  loading,
  onClose,
}: {
  explain: ExplainReport | null;
  onRefresh: () => void;
  loading: boolean;
  onClose: () => void;
}) {
  const [search, setSearch] = useState('');
  const [onlyMissing, setOnlyMissing] = useState(false);
  const [onlyOverridden, setOnlyOverridden] = useState(false);
  const s = explain?.summary;
  const summary = s ? texts.explainDialog.summary(s.selectorCount, s.layerCount, s.variableCount) : texts.explainDialog.noSummary;
  const missing = new Set(explain?.missing ?? []);
  const q = search.trim().toLowerCase();
  const filtered = (explain?.variables ?? []).filter(
    (v) =>
      (!onlyMissing || missing.has(v.name)) &&
      (!onlyOverridden || v.overridden) &&
      (!q ||
        v.name.toLowerCase().includes(q) ||
        shownVarValue(v).toLowerCase().includes(q) ||
        (v.finalSource ?? '').toLowerCase().includes(q)),
  );
  const shown = filtered.slice(0, 20);
  return (
    <Dialog
      title={texts.explainDialog.title}
      wide
      onClose={onClose}
      actions={
        <button type="button" className="btn btn-sm" onClick={onRefresh} disabled={loading}>
          <Icon name="refresh" className={loading ? 'spin' : ''} /> {texts.explainDialog.refresh}
        </button>
      }
    >
      <div className="explain">
        <div className="explain-summary">{summary}</div>
        {!explain ? (
          <div className="muted">{loading ? texts.loading : texts.explainDialog.unavailable}</div>
        ) : (
          <>
            {explain.reasons && explain.reasons.length > 0 && <div className="small">{explain.reasons.join(' · ')}</div>}
            {explain.missingSecrets && explain.missingSecrets.length > 0 && (
              <div className="explain-missing text-error">
                {texts.explainDialog.missingSecrets}<span className="mono">{explain.missingSecrets.join(', ')}</span>
              </div>
            )}
            {explain.missingRequired && explain.missingRequired.length > 0 && (
              <div className="explain-missing text-warn">
                {texts.explainDialog.missingRequired}<span className="mono">{explain.missingRequired.join(', ')}</span>
              </div>
            )}
            <h3>{texts.explainDialog.selectors}</h3>
            <div className="chips">
              {(explain.selectors ?? []).length === 0 && <span className="muted small">-</span>}
              {(explain.selectors ?? []).map((sel) => (
                <Chip key={sel.name} title={[sel.kind, sel.source].filter(Boolean).join(' · ')}>
                  <span className="mono">
                    {sel.name}={sel.value ?? ''}
                  </span>
                </Chip>
              ))}
            </div>
            <h3>{texts.explainDialog.includeSets}</h3>
            {(explain.context?.resolvedIncludeSets ?? []).length === 0 ? (
              <div className="muted small">-</div>
            ) : (
              <ul className="plain-list mono small">
                {(explain.context.resolvedIncludeSets ?? []).map((p) => (
                  <li key={p}>{p}</li>
                ))}
              </ul>
            )}
            <h3>{texts.explainDialog.variables}</h3>
            <div className="toolbar">
              <label className="search">
                <Icon name="search" />
                <input type="search" value={search} placeholder={texts.explainDialog.search} onChange={(e) => setSearch(e.target.value)} />
              </label>
              <label className="check">
                <input type="checkbox" checked={onlyMissing} onChange={(e) => setOnlyMissing(e.target.checked)} /> {texts.explainDialog.onlyMissing}
              </label>
              <label className="check">
                <input type="checkbox" checked={onlyOverridden} onChange={(e) => setOnlyOverridden(e.target.checked)} /> {texts.explainDialog.onlyOverridden}
              </label>
              <span className="small muted">{texts.explainDialog.shown(shown.length, filtered.length)}</span>
            </div>
            {shown.length === 0 ? (
              <div className="muted">{texts.explainDialog.noVariables}</div>
            ) : (
              <div className="var-list">
                {shown.map((v) => (
                  <div key={v.name} className={'var-row' + (missing.has(v.name) ? ' missing' : '')}>
                    <div className="var-head">
                      <span className="mono var-name">{v.name}</span>
                      {v.required && <span className="chip">{texts.explainDialog.required}</span>}
                      {v.secret && <span className="chip chip-warn">{texts.explainDialog.secret}</span>}
                      {v.overridden && <span className="chip chip-info">{texts.explainDialog.overridden}</span>}
                    </div>
                    <div className="mono small break">{shownVarValue(v) || <span className="muted">{texts.explainDialog.emptyValue}</span>}</div>
                    <div className="small muted mono break" title={(v.history ?? []).join('\n')}>
                      {v.finalSource || '-'}
                    </div>
                  </div>
                ))}
              </div>
            )}
          </>
        )}
      </div>
    </Dialog>
  );
}
