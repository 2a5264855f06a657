import { useEffect, useState } from 'react';
import { api, errorText } from '../lib/api';
import { absTime } from '../lib/format';
import { runDurationText, stderrLogOf, tailLines } from '../lib/runs';
import { texts } from '../lib/texts';
import type { LogFile, LogMatch, TaskRun, TaskState } from '../lib/types';
import { Icon } from './Icon';
import type { LogFocus } from './LogView';
import { Spinner } from './ui';

/** The run whose logs are shown: the current one or an earlier one still on disk. */
export function RunPicker({ runs, run, now, onChange }: { runs: TaskRun[]; run: string; now: number; onChange: (id: string) => void }) {
  if (runs.length <= 1 && !run) return null;
  return (
    <select className="select select-sm" value={run} onChange={(e) => onChange(e.target.value)} aria-label={texts.runs} title={texts.runs}>
      <option value="">{texts.currentRun}</option>
      {runs
        .filter((r) => !r.current)
        .map((r) => (
          <option key={r.runId} value={r.runId}>
            {absTime(r.startedAt)} · {texts.runStatus[r.status] ?? r.status} · {runDurationText(r, now)}
          </option>
        ))}
    </select>
  );
}

/**
 * Search over the whole file on the server; a match is brought into the window (loading older
 * text as needed) and the view jumps to it.
 */
export function LogSearch({
  taskKey,
  file,
  run,
  jumpTo,
  onFocus,
}: {
  taskKey: string;
  file: string;
  run: string;
  jumpTo: (offset: number) => Promise<number>;
  /** A match to bring into view and mark; null when no match is marked any more. */
  onFocus: (f: LogFocus | null) => void;
}) {
  const [q, setQ] = useState('');
  const [matches, setMatches] = useState<LogMatch[] | null>(null);
  const [truncated, setTruncated] = useState(false);
  const [index, setIndex] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // The text the shown matches were found for: Enter on it again moves to the next match.
  const [searched, setSearched] = useState('');

  const jump = async (list: LogMatch[], i: number) => {
    const m = list[i];
    if (!m) return;
    setIndex(i);
    setBusy(true);
    const line = await jumpTo(m.offset);
    setBusy(false);
    if (line >= 0) onFocus({ line, seq: Date.now() });
  };

  const search = async () => {
    const needle = q.trim();
    if (!needle || !file) return;
    if (needle === searched && matches?.length) {
      await jump(matches, (index + 1) % matches.length);
      return;
    }
    onFocus(null);
    setSearched(needle);
    setBusy(true);
    setError('');
    try {
      const r = await api.logSearch(taskKey, file, needle, run || undefined);
      setMatches(r.matches);
      setTruncated(r.truncated);
      setBusy(false);
      if (r.matches.length) await jump(r.matches, 0);
    } catch (e) {
      setError(errorText(e));
      setMatches(null);
      setBusy(false);
    }
  };

  const count = matches?.length ?? 0;
  return (
    <form
      className="log-search"
      role="search"
      onSubmit={(e) => {
        e.preventDefault();
        search();
      }}
    >
      <label className="search">
        <Icon name="search" />
        <input
          type="search"
          value={q}
          placeholder={texts.searchPlaceholder}
          aria-label={texts.searchLog}
          title={matches?.length ? texts.searchEnterNext : undefined}
          onChange={(e) => {
            setQ(e.target.value);
            if (matches) onFocus(null);
            setMatches(null);
            setSearched('');
          }}
        />
      </label>
      <button type="submit" className="btn btn-sm" disabled={!q.trim() || !file || busy}>
        {busy ? <Spinner size={12} /> : <Icon name="search" size={12} />} {texts.searchLog}
      </button>
      {matches && (
        <>
          <span className="small muted" data-matches={count}>
            {count ? texts.searchCount(index + 1, count) : texts.searchNone}
            {truncated && texts.searchTotalMore(count)}
          </span>
          <button type="button" className="btn btn-sm" disabled={count < 2 || busy} onClick={() => jump(matches, (index - 1 + count) % count)}>
            {texts.searchPrev}
          </button>
          <button type="button" className="btn btn-sm" disabled={count < 2 || busy} onClick={() => jump(matches, (index + 1) % count)}>
            {texts.searchNext}
          </button>
        </>
      )}
      {error && <span className="inline-error small">{error}</span>}
    </form>
  );
}

/** Why the task failed: the error, the failing process and the last lines of its stderr. */
export function FailurePanel({ task, files, onOpen }: { task: TaskState; files: LogFile[]; onOpen: (file: string) => void }) {
  const f = task.failure;
  const stderrFile = stderrLogOf(task, files);
  const [fetched, setFetched] = useState<string[] | null>(null);
  const size = files.find((x) => x.name === stderrFile)?.size ?? 0;

  // Without the server's failure record, the tail of the stderr log is read here.
  useEffect(() => {
    if (f?.stderrTail || !stderrFile || size === 0) return;
    let alive = true;
    const from = Math.max(0, size - 8192);
    api
      .logRange(task.key, stderrFile, from)
      .then((t) => alive && setFetched(tailLines(t.text, from > 0, 20)))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [task.key, stderrFile, size, f?.stderrTail]);

  const lines = f?.stderrTail ?? fetched ?? [];
  const message = f?.message || task.lastError || '';
  return (
    <div className="failure-panel" data-failure>
      <div className="panel-title">
        <Icon name="alert" className="text-error" /> {texts.failureTitle}
      </div>
      {message && <div className="small">{message}</div>}
      {(f?.process || f?.exitCode !== undefined) && (
        <div className="small muted">
          {f?.process && (
            <>
              {texts.failureProcess}: <span className="mono">{f.process}</span>
            </>
          )}
          {f?.exitCode !== undefined && (
            <>
              {' '}
              · {texts.failureExit}: <span className="mono">{f.exitCode}</span>
            </>
          )}
        </div>
      )}
      {lines.length > 0 && <pre data-stderr>{lines.join('\n')}</pre>}
      {stderrFile && (
        <button type="button" className="link-btn small" onClick={() => onOpen(stderrFile)}>
          {texts.failureOpenStderr}
        </button>
      )}
    </div>
  );
}
