import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { lineLevel, type LogLines } from '../lib/logs';

const ROW = 18;
const OVERSCAN = 30;

/**
 * A virtual list of log lines: only the rows in view are in the page, so a
 * 200 000-line log scrolls as smoothly as a short one.
 */
export function LogView({
  lines,
  version,
  start,
  running,
  autoScroll,
}: {
  lines: LogLines;
  version: number;
  start: number;
  running: boolean;
  autoScroll: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(480);
  const atBottom = useRef(true);
  const count = Math.max(0, lines.length - start);

  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    setScrollTop(el.scrollTop);
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
  }, []);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (autoScroll && atBottom.current) {
      el.scrollTop = el.scrollHeight;
      setScrollTop(el.scrollTop);
    } else if (el.scrollTop !== scrollTop) {
      setScrollTop(el.scrollTop);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [version, start, count, autoScroll, running]);

  useEffect(() => {
    if (autoScroll) atBottom.current = true;
  }, [autoScroll]);

  const first = Math.max(0, Math.floor(scrollTop / ROW) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + height) / ROW) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const text = lines.line(start + i);
    const lvl = lineLevel(text);
    rows.push(
      <div key={start + i} className={'log-line' + (lvl ? ' log-' + lvl : '')} style={{ top: i * ROW }}>
        {text || ' '}
      </div>,
    );
  }

  return (
    <div className="log-view" ref={ref} onScroll={onScroll} data-lines={count}>
      {count === 0 ? (
        <div className="log-empty">No log content</div>
      ) : (
        <div className="log-canvas" style={{ height: count * ROW }}>
          {rows}
        </div>
      )}
      {running && <div className="log-live">▊ 实时更新中…</div>}
    </div>
  );
}
