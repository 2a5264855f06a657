import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useLocation, useParams } from 'react-router';
import { api, errorText } from '../lib/api';
import { copyText, downloadText } from '../lib/copy';
import { useNow } from '../lib/hooks';
import { absTime, relativeTime, sizeText } from '../lib/format';
import { taskTitle } from '../lib/labels';
import { LogLines, chooseLogFile, pieceAction, tailSizes, tailStart } from '../lib/logs';
import { canStop, displayStatus } from '../lib/status';
import type { ExplainReport, LogFile, LogTail, ReadinessReport, TaskState } from '../lib/types';
import { Icon } from '../components/Icon';
import { LogView } from '../components/LogView';
import { EnvDialog, ExplainDialog, PathDialog, TitleDialog, YamlDialog } from '../components/TaskDialogs';
import { ErrorState, KeepAliveBadge, Loading, Menu, MenuItem, ReadinessBadge, Spinner, StatusBadge } from '../components/ui';

type Live = 'connecting' | 'sse' | 'polling';
type DialogKind = '' | 'title' | 'file' | 'dir' | 'yaml' | 'env' | 'explain';

const liveText: Record<Live, [string, string]> = {
  connecting: ['实时流: 连接中', '正在尝试连接实时流'],
  sse: ['实时流: SSE', '实时流已连接（SSE）'],
  polling: ['实时流: Polling', '实时流不可用，已回退到 polling + log-tail'],
};

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function TaskPage() {
  const { taskKey = '' } = useParams();
  return <TaskView key={taskKey} taskKey={taskKey} />;
}

function Panel({ title, children }: { title: React.ReactNode; children: React.ReactNode }) {
  const [open, setOpen] = useState(true);
  return (
    <section className="card panel">
      <div className="panel-head">
        <div className="panel-title">{title}</div>
        <button type="button" className="link-btn small" onClick={() => setOpen((o) => !o)}>
          {open ? '收起' : '展开'}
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

  const [task, setTaskState] = useState<TaskState | null>(null);
  const [loadError, setLoadError] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [readiness, setReadiness] = useState<ReadinessReport | null>(null);
  const [readinessLoading, setReadinessLoading] = useState(true);
  const [explain, setExplain] = useState<ExplainReport | null>(null);
  const [explainLoading, setExplainLoading] = useState(false);
  const [files, setFiles] = useState<LogFile[]>([]);
  const [file, setFile] = useState('');
  const [logVersion, setLogVersion] = useState(0);
  const [live, setLive] = useState<Live>('connecting');
  const [busy, setBusy] = useState<'' | 'stopping' | 'starting'>('');
  const [actionError, setActionError] = useState('');
  const [autoScroll, setAutoScroll] = useState(true);
  const [tail, setTail] = useState(true);
  const [tailN, setTailN] = useState(500);
  const [dialog, setDialog] = useState<DialogKind>('');
  const [envRefresh, setEnvRefresh] = useState(0);
  const [sideOpen, setSideOpen] = useState(true);

  const linesRef = useRef(new LogLines());
  const fileRef = useRef('');
  // Whether the shown file was picked by the reader rather than by the page.
  const pickedRef = useRef(false);
  const offsetRef = useRef(0);
  const taskRef = useRef<TaskState | null>(null);
  const filesRef = useRef<LogFile[]>([]);
  const busyRef = useRef<'' | 'stopping' | 'starting'>('');
  const liveRef = useRef<Live>('connecting');
  liveRef.current = live;
  busyRef.current = busy;

  const [runGen, setRunGen] = useState(0);
  const setTask = useCallback((t: TaskState) => {
    const prevDir = taskRef.current?.logDir;
    taskRef.current = t;
    setTaskState(t);
    // A new run writes new files: the shown text restarts from offset 0 (and the stream is reopened).
    if (prevDir && t.logDir && prevDir !== t.logDir && fileRef.current) {
      offsetRef.current = 0;
      linesRef.current.replace('');
      setLogVersion((v) => v + 1);
      setRunGen((g) => g + 1);
    }
  }, []);

  const bump = () => setLogVersion((v) => v + 1);

  /** Applies a log piece of the chosen file: replace on offset 0 or truncation, else append. */
  const applyPiece = useCallback((t: LogTail) => {
    const action = pieceAction(fileRef.current, offsetRef.current, t);
    if (action === 'ignore') return;
    offsetRef.current = t.nextOffset;
    if (action === 'replace') linesRef.current.replace(t.text);
    else linesRef.current.append(t.text);
    bump();
  }, []);

  /** Switches to another file; the text restarts from offset 0. */
  const choose = useCallback((name: string): boolean => {
    if (name === fileRef.current) return false;
    fileRef.current = name;
    offsetRef.current = 0;
    linesRef.current.replace('');
    bump();
    setFile(name);
    return true;
  }, []);

  const fetchTail = useCallback(async () => {
    const f = fileRef.current;
    if (!f) return;
    try {
      const t = await api.logTail(taskKey, f, offsetRef.current);
      applyPiece(t);
    } catch {
      /* a missing file is tried again later */
    }
  }, [taskKey, applyPiece]);

  const applyFiles = useCallback(
    (fl: LogFile[]) => {
      filesRef.current = fl;
      setFiles(fl);
      return choose(chooseLogFile(fl, fileRef.current, pickedRef.current));
    },
    [choose],
  );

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

  /** Loads the task, reports, the log list and the chosen file from offset 0. */
  const loadAll = useCallback(async () => {
    try {
      setTask(await api.task(taskKey));
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
      return;
    }
    loadReports();
    const fl = await api.taskLogs(taskKey).catch(() => [] as LogFile[]);
    applyFiles(fl);
    offsetRef.current = 0;
    await fetchTail();
    setLoaded(true);
  }, [taskKey, setTask, loadReports, applyFiles, fetchTail]);

  /** Reloads the task and its log list after an action. */
  const reloadState = useCallback(async () => {
    try {
      setTask(await api.task(taskKey));
    } catch {
      return;
    }
    try {
      const changed = applyFiles(await api.taskLogs(taskKey));
      if (changed || liveRef.current === 'polling') await fetchTail();
    } catch {
      /* keep the old list */
    }
  }, [taskKey, setTask, applyFiles, fetchTail]);

  useEffect(() => {
    loadAll();
  }, [loadAll]);

  // Live updates through the event stream; on error fall back to polling for good.
  useEffect(() => {
    if (!loaded || live === 'polling') return;
    if (typeof EventSource === 'undefined') {
      setLive('polling');
      return;
    }
    const es = new EventSource(api.streamURL(taskKey, file));
    let closed = false;
    es.onopen = () => !closed && setLive('sse');
    es.addEventListener('task_state', (e) => {
      try {
        setTask(JSON.parse((e as MessageEvent).data));
      } catch {
        /* ignore a bad event */
      }
    });
    es.addEventListener('log_files', (e) => {
      try {
        applyFiles(JSON.parse((e as MessageEvent).data));
      } catch {
        /* ignore a bad event */
      }
    });
    es.addEventListener('log_append', (e) => {
      try {
        applyPiece(JSON.parse((e as MessageEvent).data));
      } catch {
        /* ignore a bad event */
      }
    });
    es.onerror = () => {
      closed = true;
      es.close();
      setLive('polling');
    };
    return () => {
      closed = true;
      es.close();
    };
    // The stream is reopened when the chosen file changes.
  }, [loaded, live === 'polling', taskKey, file, runGen]); // eslint-disable-line react-hooks/exhaustive-deps

  // Polling fallback: every 500 ms while the task runs or a restart is in progress.
  useEffect(() => {
    if (!loaded || live !== 'polling') return;
    let inflight = false;
    const id = window.setInterval(async () => {
      if (inflight) return;
      const t = taskRef.current;
      if (!(t?.running || t?.status === 'starting' || busyRef.current === 'starting')) return;
      inflight = true;
      try {
        await fetchTail();
        setTask(await api.task(taskKey));
        if (applyFiles(await api.taskLogs(taskKey))) await fetchTail();
      } catch {
        /* try again next tick */
      } finally {
        inflight = false;
      }
    }, 500);
    return () => window.clearInterval(id);
  }, [loaded, live, taskKey, fetchTail, setTask, applyFiles]);

  const chooseByUser = (name: string) => {
    pickedRef.current = true;
    if (choose(name) && liveRef.current === 'polling') fetchTail();
  };

  const stop = async () => {
    setBusy('stopping');
    setActionError('');
    try {
      await api.stopTask(taskKey);
    } catch (e) {
      setActionError(errorText(e));
    }
    await reloadState();
    for (let i = 0; i < 5 && taskRef.current?.running; i++) {
      await sleep(400);
      await reloadState();
    }
    setBusy('');
  };

  const restart = async () => {
    setBusy('starting');
    setActionError('');
    try {
      const t = await api.restartTask(taskKey);
      setTask({ ...(taskRef.current ?? t), ...t, running: true, status: t.status || 'starting' });
    } catch (e) {
      setActionError(errorText(e));
      setBusy('');
      return;
    }
    await reloadState();
    for (let i = 0; i < 60; i++) {
      const t = taskRef.current;
      const settled = t && t.status !== 'starting' && t.status !== 'stopping';
      if (t?.running || (settled && filesRef.current.length > 0)) break;
      await sleep(500);
      await reloadState();
    }
    setBusy('');
  };

  const refresh = async () => {
    try {
      await api.reloadTask(taskKey);
    } catch {
      /* errors are ignored */
    }
    await loadAll();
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
          <Icon name="arrowLeft" /> 返回
        </Link>
        {loadError ? <ErrorState message={loadError} onRetry={loadAll} /> : <Loading />}
      </div>
    );
  }

  const ds = displayStatus(task);
  const stoppable = canStop(task);
  const title = taskTitle(task);
  const lines = linesRef.current;
  const start = tailStart(lines.length, tail, tailN);
  const chosen = files.find((f) => f.name === file);
  const missingSecrets = readiness?.missingSecrets?.length ?? 0;
  const missingRequired = readiness?.missingRequired?.length ?? 0;
  const procs = task.processes ?? [];
  const [liveLabel, liveTip] = liveText[live];

  const detailRows: [string, React.ReactNode][] = [
    ['status', task.status ?? '-'],
    ['running', String(task.running)],
    ['version', task.version || '-'],
    ['project', task.project ?? '-'],
    ['runId', task.runId ?? '-'],
    ['startedAt', absTime(task.startedAt)],
    ['stoppedAt', absTime(task.stoppedAt)],
    ['keepAliveUntil', absTime(task.keepAliveUntil)],
    ['keepAliveForever', String(!!task.keepAliveForever)],
    [
      'sourcePath',
      <button type="button" className="link-btn mono break left" onClick={() => setDialog('yaml')} title="查看 Task YAML">
        {task.sourcePath}
      </button>,
    ],
    ['workdir', task.workdir ?? '-'],
    ['logDir', task.logDir ?? '-'],
  ];

  return (
    <div className="page task-page">
      <div className="task-header card">
        <div className="task-header-top">
          <Link to={backTo} className="icon-btn" aria-label="返回" title="返回">
            <Icon name="arrowLeft" size={18} />
          </Link>
          <button type="button" className="task-title" onClick={() => setDialog('title')} title={title}>
            {title}
          </button>
          <div className="badges">
            <ReadinessBadge report={readiness} loading={readinessLoading} />
            <StatusBadge status={ds} />
            {task.keepAliveForever && <KeepAliveBadge />}
            {missingSecrets > 0 && <span className="badge ready-missing_secret">缺 Secret {missingSecrets}</span>}
            {missingRequired > 0 && <span className="badge ready-missing_required">缺参数 {missingRequired}</span>}
          </div>
          <div className="task-buttons">
            <button type="button" className="btn" onClick={refresh}>
              <Icon name="refresh" /> 刷新
            </button>
            {busy !== 'starting' && (busy === 'stopping' || stoppable) ? (
              <button type="button" className="btn btn-danger" onClick={stop} disabled={!!busy}>
                {busy === 'stopping' ? <Spinner /> : <Icon name="stop" />}
                {busy === 'stopping' ? '停止中...' : '停止'}
              </button>
            ) : (
              <button type="button" className="btn btn-primary" onClick={restart} disabled={!!busy} title="重启（会先停止上一次运行）">
                {busy === 'starting' ? <Spinner /> : <Icon name="restart" />}
                {busy === 'starting' ? '启动中...' : '重启'}
              </button>
            )}
            <Menu
              label={
                <>
                  <Icon name="more" /> 更多
                </>
              }
            >
              {(close) => (
                <>
                  <MenuItem icon="copy" onClick={() => (close(), copyText(task.key))}>
                    复制 taskKey
                  </MenuItem>
                  {(task.running || procs.length > 0) && (
                    <MenuItem icon="stop" onClick={() => (close(), stop())}>
                      停止全部进程
                    </MenuItem>
                  )}
                  <MenuItem icon="copy" onClick={() => (close(), copyText(task.sourcePath))}>
                    复制 sourcePath
                  </MenuItem>
                  <MenuItem icon="code" onClick={() => (close(), setDialog('yaml'))}>
                    查看 Task YAML
                  </MenuItem>
                  <MenuItem icon="eye" onClick={() => (close(), setDialog('env'))}>
                    查看注入环境变量
                  </MenuItem>
                  <MenuItem icon="info" onClick={() => (close(), setDialog('explain'))}>
                    查看任务解释
                  </MenuItem>
                  <MenuItem icon="panel" onClick={() => (close(), setSideOpen((o) => !o))}>
                    {sideOpen ? '隐藏右侧栏' : '显示右侧栏'}
                  </MenuItem>
                </>
              )}
            </Menu>
          </div>
        </div>
        {task.description && <div className="muted small task-desc">{task.description}</div>}
        {task.lastError && (
          <div className="last-error">
            <Icon name="alert" /> 最近错误：{task.lastError}
          </div>
        )}
        {actionError && <div className="inline-error">{actionError}</div>}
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
              <span className="mono ellipsis">{file || 'Select a log file'}</span>
              {chosen && <span className="muted small nowrap">{sizeText(chosen.size)}</span>}
              <span className={'badge live-' + live} title={liveTip}>
                {liveLabel}
              </span>
            </div>
            <div className="log-controls">
              <label className="check">
                <input type="checkbox" checked={autoScroll} onChange={(e) => setAutoScroll(e.target.checked)} /> Auto-scroll
              </label>
              <label className="check" title={`仅显示末尾 ${tailN} 行日志`}>
                <input type="checkbox" checked={tail} onChange={(e) => setTail(e.target.checked)} /> Tail
              </label>
              <select className="select select-sm" value={tailN} onChange={(e) => setTailN(Number(e.target.value))} disabled={!tail} aria-label="Tail lines" title={`仅显示末尾 ${tailN} 行日志`}>
                {tailSizes.map((n) => (
                  <option key={n} value={n}>
                    {n}
                  </option>
                ))}
              </select>
              <button type="button" className="icon-btn" title="Log directory path" aria-label="Log directory path" onClick={() => setDialog('dir')}>
                <Icon name="folder" />
              </button>
              <button type="button" className="icon-btn" title="Log file path" aria-label="Log file path" onClick={() => setDialog('file')}>
                <Icon name="file" />
              </button>
              <button type="button" className="btn btn-sm" onClick={() => downloadText(file || 'log.txt', lines.textFrom(start))}>
                <Icon name="download" /> 下载
              </button>
              <button type="button" className="btn btn-sm" onClick={() => fetchTail()}>
                <Icon name="refresh" /> 刷新日志
              </button>
            </div>
          </div>
          <LogView lines={lines} version={logVersion} start={start} running={task.running} autoScroll={autoScroll} />
        </section>

        {sideOpen && (
          <aside className="task-side">
            <Panel title={`日志文件 (${files.length})`}>
              {files.length === 0 ? (
                <div className="muted small">No log files</div>
              ) : (
                <ul className="file-list">
                  {files.map((f) => (
                    <li key={f.name}>
                      <button type="button" className={'file-item' + (f.name === file ? ' active' : '')} onClick={() => chooseByUser(f.name)}>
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
            <Panel title={`进程 (${procs.length})`}>
              {procs.length === 0 ? (
                <div className="muted small">No processes</div>
              ) : (
                <ul className="proc-list">
                  {procs.map((p) => (
                    <li key={p.name} title={p.cmd}>
                      <div className="proc-name">
                        <Icon name="terminal" /> {p.name}
                      </div>
                      <div className="small muted mono">
                        PID: {p.pid || '-'} · 端口: {p.ports && p.ports.length ? p.ports.join(', ') : '-'}
                      </div>
                    </li>
                  ))}
                </ul>
              )}
            </Panel>
            <Panel title="详细信息">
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
