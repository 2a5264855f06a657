import { useCallback, useEffect, useState } from 'react';
import { Link, useLocation, useParams } from 'react-router';
import { api, errorText } from '../lib/api';
import { accessToken, withTicket } from '../lib/auth';
import { copyText } from '../lib/copy';
import { useNow, usePageTitle } from '../lib/hooks';
import { absTime, relativeTime, sizeText } from '../lib/format';
import { taskTitle, taskWorkspaceKey } from '../lib/labels';
import { tailSizes, tailStart } from '../lib/logs';
import { canStop, displayStatus, isLive, runReadiness } from '../lib/status';
import { taskURLs } from '../lib/taskurls';
import { texts } from '../lib/texts';
import type { ExplainReport, ReadinessReport } from '../lib/types';
import { useConnection } from '../lib/useLive';
import { useTaskLive } from '../lib/useTaskLive';
import { problemOfTask } from '../lib/problems';
import { restartSettled, stopSettled } from '../lib/taskwait';
import { useProblems } from '../lib/useLive';
import { Icon } from '../components/Icon';
import { LogView, type LogFocus } from '../components/LogView';
import { FailurePanel, LogSearch, RunPicker } from '../components/LogTools';
import { confirmMissing, UsageText } from '../components/TaskTable';
import { ProcessUsageTable, UsageSparks } from '../components/Usage';
import { TaskProblem } from '../components/Problems';
import { EnvDialog, ExplainDialog, PathDialog, TitleDialog, YamlDialog } from '../components/TaskDialogs';
import { ErrorState, KeepAliveBadge, Loading, MissingState, Menu, MenuItem, ReadinessBadge, Spinner, StatusBadge } from '../components/ui';

type DialogKind = '' | 'title' | 'file' | 'dir' | 'yaml' | 'env' | 'explain';

const liveText = texts.liveBadge;

export function TaskPage() {
  const { taskKey = '' } = useParams();
  return <TaskView key={taskKey} taskKey={taskKey} />;
}

/** A download link cannot send the token: with one in use, the click fetches a ticket first. */
function downloadWithTicket(e: React.MouseEvent<HTMLAnchorElement>) {
  if (!accessToken()) return;
  e.preventDefault();
  const link = e.currentTarget;
  void withTicket(link.href).then((url) => {
    const a = document.createElement('a');
    a.href = url;
    a.download = link.download;
    document.body.appendChild(a);
    a.click();
    a.remove();
  });
}

function Panel({ title, children }: { title: React.ReactNode; children: React.ReactNode }) {
  const [open, setOpen] = useState(true);
  return (
    <section className="card panel">
      <div className="panel-head">
        <div className="panel-title">{title}</div>
        <button type="button" className="link-btn small" onClick={() => setOpen((o) => !o)}>
          {open ? texts.fold : texts.unfold}
        </button>
      </div>
      {open && <div className="panel-body">{children}</div>}
    </section>
  );
}

function TaskView({ taskKey }: { taskKey: string }) {
  const loc = useLocation();
  const now = useNow(10000);
  const from = (loc.state as { from?: string } | null)?.from;
  const connection = useConnection();
  const d = useTaskLive(taskKey);
  const { task, live, win } = d;
  const { files, file, lines, run } = win;
  const problems = useProblems(taskWorkspaceKey(taskKey));

  const [readiness, setReadiness] = useState<ReadinessReport | null>(null);
  const [readinessLoading, setReadinessLoading] = useState(true);
  const [explain, setExplain] = useState<ExplainReport | null>(null);
  const [explainLoading, setExplainLoading] = useState(false);
  const [busy, setBusy] = useState<'' | 'stopping' | 'starting'>('');
  const [actionError, setActionError] = useState('');
  const [autoScroll, setAutoScroll] = useState(true);
  const [tail, setTail] = useState(false);
  const [tailN, setTailN] = useState(500);
  const [dialog, setDialog] = useState<DialogKind>('');
  const [envRefresh, setEnvRefresh] = useState(0);
  const [sideOpen, setSideOpen] = useState(true);
  const [focus, setFocus] = useState<LogFocus | null>(null);
  const down = connection === 'down';
  // An action's error is of a moment the daemon could not be reached, or it is stale: it goes
  // once the daemon is back.
  useEffect(() => {
    if (connection === 'up') setActionError('');
  }, [connection]);
  usePageTitle(task ? taskTitle(task) : undefined);

  const loadReports = useCallback(() => {
    setReadinessLoading(true);
    setExplainLoading(true);
    api
      .taskReadiness(taskKey)
      .then(setReadiness, () => setReadiness(null))
      .finally(() => setReadinessLoading(false));
    api
      .taskExplain(taskKey)
      .then(setExplain, () => setExplain(null))
      .finally(() => setExplainLoading(false));
  }, [taskKey]);

  useEffect(() => {
    loadReports();
  }, [loadReports]);

  const { taskRef } = d;
  // Both actions wait for their outcome on the records the page's streams already bring.
  const stop = async () => {
    setBusy('stopping');
    setActionError('');
    try {
      await d.act(() => api.stopTask(taskKey));
    } catch (e) {
      setActionError(errorText(e));
    }
    await d.waitTask(stopSettled, 15000);
    setBusy('');
  };

  const restart = async () => {
    if (!confirmMissing(readiness)) return;
    setBusy('starting');
    setActionError('');
    const oldRun = taskRef.current?.runId;
    try {
      await d.act(
        () => api.restartTask(taskKey, missingRequired > 0),
        (t) => ({ ...t, running: true, status: t.status || 'starting' }),
      );
    } catch (e) {
      setActionError(errorText(e));
      setBusy('');
      return;
    }
    await d.waitTask(restartSettled(oldRun), 30000);
    setBusy('');
  };

  const refresh = async () => {
    try {
      await api.reloadTask(taskKey);
    } catch {
      /* errors are ignored */
    }
    await d.loadAll();
    loadReports();
    setEnvRefresh((x) => x + 1);
  };

  const refreshExplain = () => {
    setExplainLoading(true);
    api
      .taskExplain(taskKey)
      .then(setExplain, () => setExplain(null))
      .finally(() => setExplainLoading(false));
  };

  const backTo = from ?? '/tasks';

  if (!task) {
    return (
      <div className="page">
        <Link to={backTo} className="back-link">
          <Icon name="arrowLeft" /> {texts.back}
        </Link>
        {d.missing ? (
          <MissingState title={texts.taskMissing} text={texts.taskMissingText} />
        ) : d.loadError ? (
          <ErrorState message={d.loadError} onRetry={d.loadAll} />
        ) : (
          <Loading />
        )}
      </div>
    );
  }

  const ds = displayStatus(task);
  const stoppable = canStop(task);
  // A failed run kept alive, or a daemon out of reach, has nothing live to show.
  const taskLive = isLive(task);
  const showLive = taskLive && connection !== 'down' && !run;
  const title = taskTitle(task);
  const start = tailStart(lines.length, tail, tailN);
  const chosen = files.find((f) => f.name === file);
  const missingSecrets = readiness?.missingSecrets?.length ?? 0;
  const missingRequired = readiness?.missingRequired?.length ?? 0;
  const procs = task.processes ?? [];
  const [liveLabel, liveTip] = liveText[live];
  const shownRun = d.runs.find((r) => r.runId === run);

  const fields = texts.detailFields;
  const detailRows: [string, React.ReactNode][] = [
    [fields.status, task.status ? (texts.runStatus[task.status] ?? task.status) : '-'],
    [fields.running, task.running ? texts.yes : texts.no],
    [fields.version, task.version || '-'],
    [fields.project, task.project ?? '-'],
    [fields.runId, task.runId ?? '-'],
    [fields.startedAt, absTime(task.startedAt)],
    [fields.stoppedAt, absTime(task.stoppedAt)],
    [fields.keepAliveUntil, absTime(task.keepAliveUntil)],
    [fields.keepAliveForever, task.keepAliveForever ? texts.yes : texts.no],
    [
      fields.sourcePath,
      <button type="button" className="link-btn mono break left" onClick={() => setDialog('yaml')} title={texts.menu.yaml}>
        {task.sourcePath}
      </button>,
    ],
    [fields.workdir, task.workdir ?? '-'],
    [fields.logDir, task.logDir ?? '-'],
  ];
  const problem = problemOfTask(problems, task.sourcePath);
  const urls = taskURLs(task, window.location.hostname);

  return (
    <div className="page task-page">
      <div className="task-header card">
        <div className="task-header-top">
          <Link to={backTo} className="icon-btn" aria-label={texts.back} title={texts.back}>
            <Icon name="arrowLeft" size={18} />
          </Link>
          <button type="button" className="task-title" onClick={() => setDialog('title')} title={title}>
            {title}
          </button>
          <div className="badges">
            <ReadinessBadge report={readiness} loading={readinessLoading} />
            <StatusBadge status={ds} ready={runReadiness(task)} readyAt={task.readyAt} />
            {taskLive && <UsageText usage={task.usage} />}
            {task.keepAliveForever && <KeepAliveBadge />}
            {missingSecrets > 0 && <span className="badge ready-missing_secret">{texts.missingSecretBadge} {missingSecrets}</span>}
            {missingRequired > 0 && <span className="badge ready-missing_required">{texts.missingRequiredBadge} {missingRequired}</span>}
          </div>
          <div className="task-buttons">
            <button type="button" className="btn" onClick={refresh} disabled={down}>
              <Icon name="refresh" /> {texts.refresh}
            </button>
            {busy !== 'starting' && (busy === 'stopping' || stoppable) && (
              <button type="button" className="btn btn-danger" onClick={stop} disabled={!!busy || down}>
                {busy === 'stopping' ? <Spinner /> : <Icon name="stop" />}
                {busy === 'stopping' ? texts.stopping : texts.stop}
              </button>
            )}
            {(busy === 'starting' || !stoppable) && busy !== 'stopping' ? (
              <button type="button" className="btn btn-primary" onClick={restart} disabled={!!busy || down} title={down ? texts.daemonDownAction : texts.restartTitle}>
                {busy === 'starting' ? <Spinner /> : <Icon name="restart" />}
                {busy === 'starting' ? texts.starting : texts.restart}
              </button>
            ) : (
              <button type="button" className="btn" onClick={restart} disabled={!!busy || down} title={down ? texts.daemonDownAction : texts.restartTitle}>
                <Icon name="restart" /> {texts.restart}
              </button>
            )}
            <Menu
              label={
                <>
                  <Icon name="more" /> {texts.more}
                </>
              }
            >
              {(close) => (
                <>
                  <MenuItem icon="copy" onClick={() => (close(), copyText(task.key))}>
                    {texts.menu.copyKey}
                  </MenuItem>
                  {stoppable && !down && (
                    <MenuItem icon="stop" onClick={() => (close(), stop())}>
                      {texts.menu.stopAll}
                    </MenuItem>
                  )}
                  <MenuItem icon="copy" onClick={() => (close(), copyText(task.sourcePath))}>
                    {texts.menu.copySource}
                  </MenuItem>
                  <MenuItem icon="code" onClick={() => (close(), setDialog('yaml'))}>
                    {texts.menu.yaml}
                  </MenuItem>
                  <MenuItem icon="eye" onClick={() => (close(), setDialog('env'))}>
                    {texts.menu.env}
                  </MenuItem>
                  <MenuItem icon="info" onClick={() => (close(), setDialog('explain'))}>
                    {texts.menu.explain}
                  </MenuItem>
                  <MenuItem icon="panel" onClick={() => (close(), setSideOpen((o) => !o))}>
                    {sideOpen ? texts.menu.hideSide : texts.menu.showSide}
                  </MenuItem>
                </>
              )}
            </Menu>
          </div>
        </div>
        {task.description && <div className="muted small task-desc">{task.description}</div>}
        {task.lastError && ds !== 'error' && (
          <div className="last-error">
            <Icon name="alert" /> {texts.lastError}
            {task.lastError}
          </div>
        )}
        {ds === 'error' && <FailurePanel task={task} files={files} onOpen={(name) => win.chooseByUser(name)} />}
        {problem && <TaskProblem problem={problem} />}
        {actionError && <div className="inline-error">{actionError}</div>}
        {urls.length > 0 && (
          <div className="chips task-urls" aria-label={texts.taskLinks.title}>
            {urls.map((u) => (
              <a key={u.url} className="chip task-url" href={u.url} target="_blank" rel="noopener noreferrer" title={texts.taskLinks.open(u.url)}>
                <Icon name="link" size={11} /> <span className="muted">{u.name}</span> <span className="mono">{u.url}</span>
              </a>
            ))}
          </div>
        )}
        {task.tags && task.tags.length > 0 && (
          <div className="chips">
            {task.tags.slice(0, 6).map((g) => (
              <span key={g} className="chip">
                <Icon name="tag" size={11} /> {g}
              </span>
            ))}
          </div>
        )}
      </div>

      <div className={'task-body' + (sideOpen ? '' : ' no-side')}>
        <section className="card log-pane">
          <div className="log-toolbar">
            <div className="log-file">
              <Icon name="file" />
              <span className="mono ellipsis">{file || texts.selectLogFile}</span>
              {chosen && <span className="muted small nowrap">{sizeText(chosen.size)}</span>}
              <span className={'badge live-' + live} title={liveTip}>
                {liveLabel}
              </span>
            </div>
            <div className="log-controls">
              <label className="check">
                <input type="checkbox" checked={autoScroll} onChange={(e) => setAutoScroll(e.target.checked)} /> {texts.autoScroll}
              </label>
              <label className="check" title={texts.tailTitle(tailN)}>
                <input type="checkbox" checked={tail} onChange={(e) => setTail(e.target.checked)} /> {texts.tail}
              </label>
              <select className="select select-sm" value={tailN} onChange={(e) => setTailN(Number(e.target.value))} disabled={!tail} aria-label={texts.tailLines} title={texts.tailTitle(tailN)}>
                {tailSizes.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
              <button type="button" className="icon-btn" title={texts.logDirPath} aria-label={texts.logDirPath} onClick={() => setDialog('dir')}>
                <Icon name="folder" />
              </button>
              <button type="button" className="icon-btn" title={texts.logFilePath} aria-label={texts.logFilePath} onClick={() => setDialog('file')}>
                <Icon name="file" />
              </button>
              <RunPicker runs={d.runs} run={run} now={now} onChange={(id) => d.setRun(id)} />
              {file ? (
                <a
                  className="btn btn-sm"
                  href={api.rawLogURL(taskKey, file, run || undefined, true)}
                  download={file}
                  data-download
                  onClick={downloadWithTicket}
                >
                  <Icon name="download" /> {texts.download}
                </a>
              ) : (
                <button type="button" className="btn btn-sm" disabled>
                  <Icon name="download" /> {texts.download}
                </button>
              )}
              <button type="button" className="btn btn-sm" onClick={() => win.fetchTail()}>
                <Icon name="refresh" /> {texts.refreshLog}
              </button>
            </div>
          </div>
          {shownRun && !shownRun.current && (
            <div className="small muted run-note" data-run-note>
              {texts.earlierRun}: {absTime(shownRun.startedAt)} · {texts.runStatus[shownRun.status] ?? shownRun.status}
            </div>
          )}
          <LogSearch
            key={file + '|' + run}
            taskKey={taskKey}
            file={file}
            run={run}
            jumpTo={(off) => win.jumpTo(off)}
            onFocus={(at) => {
              if (at) {
                setTail(false);
                setAutoScroll(false);
              }
              setFocus(at);
            }}
          />
          <LogView
            lines={lines}
            version={win.linesVersion}
            start={start}
            running={showLive}
            autoScroll={autoScroll}
            focus={focus}
            onNearTop={() => {
              if (!tail && !win.olderBusy) void win.loadOlder();
            }}
            onNearBottom={() => {
              if (win.detached) void win.fetchTail();
            }}
          />
          {win.detached && (
            <button
              type="button"
              className="btn btn-sm log-to-end"
              onClick={() => {
                void win.loadEnd();
                setAutoScroll(true);
              }}
            >
              <Icon name="chevronDown" /> {texts.toEnd}
            </button>
          )}
        </section>

        {sideOpen && (
          <aside className="task-side">
            <Panel title={`${texts.panels.files} (${files.length})`}>
              {files.length === 0 ? (
                <div className="muted small">{texts.noLogFiles}</div>
              ) : (
                <ul className="file-list">
                  {files.map((f) => (
                    <li key={f.name}>
                      <button type="button" className={'file-item' + (f.name === file ? ' active' : '')} onClick={() => win.chooseByUser(f.name)}>
                        <span className="mono ellipsis">{f.name}</span>
                        <span className="muted small nowrap">
                          {sizeText(f.size)} · <span title={absTime(f.modTime)}>{relativeTime(f.modTime, now)}</span>
                        </span>
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </Panel>
            {taskLive && d.usageHistory.samples.length > 0 && (
              <Panel title={texts.panels.usage}>
                <UsageSparks history={d.usageHistory} />
              </Panel>
            )}
            <Panel title={`${texts.panels.processes} (${procs.length})`}>
              {procs.length === 0 ? (
                <div className="muted small">{texts.noProcesses}</div>
              ) : (
                <ul className="proc-list">
                  {procs.map((p) => (
                    <li key={p.name} title={p.cmd}>
                      <div className="proc-name">
                        <Icon name="terminal" /> {p.name}
                      </div>
                      <div className="small muted mono">
                        {texts.pid}
                        {(taskLive && p.pid) || '-'} · {texts.ports}
                        {p.ports && p.ports.length ? p.ports.join(', ') : '-'}
                      </div>
                    </li>
                  ))}
                </ul>
              )}
              {taskLive && <ProcessUsageTable procs={d.procUsage} />}
            </Panel>
            <Panel title={texts.panels.details}>
              <dl className="details-grid small">
                {detailRows.map(([k, v]) => (
                  <div key={k} className="details-row">
                    <dt>{k}</dt>
                    <dd className={typeof v === 'string' ? 'mono break' : ''}>{v}</dd>
                  </div>
                ))}
              </dl>
            </Panel>
          </aside>
        )}
      </div>

      {dialog === 'title' && <TitleDialog title={title} onClose={() => setDialog('')} />}
      {(dialog === 'file' || dialog === 'dir') && <PathDialog kind={dialog} logDir={task.logDir} file={file} onClose={() => setDialog('')} />}
      {dialog === 'yaml' && <YamlDialog task={task} onClose={() => setDialog('')} />}
      {dialog === 'env' && <EnvDialog task={task} refresh={envRefresh} onClose={() => setDialog('')} />}
      {dialog === 'explain' && (
        <ExplainDialog explain={explain} loading={explainLoading} onRefresh={refreshExplain} onClose={() => setDialog('')} />
      )}
    </div>
  );
}
