import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { lineLevel, type LogLines } from '../lib/logs';
import { texts } from '../lib/texts';

const ROW = 18;
const OVERSCAN = 30;
// Older text is asked for when the reader comes this close to the top.
const NEAR_TOP_PX = ROW * 40;
// Below this the box keeps its height and the page scrolls instead.
const MIN_HEIGHT = 200;

/**
 * Sizes the log box to end where the window ends, so that its newest line is visible without
 * scrolling the page: whatever stands above it (a failure panel, a wrapped toolbar) and below it
 * (the page's padding, a phone's bottom bar) is measured instead of guessed.
 */
function useFitHeight(ref: React.RefObject<HTMLDivElement | null>) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    const fit = () => {
      frame = 0;
      const top = el.getBoundingClientRect().top + window.scrollY;
      const pane = el.parentElement;
      const content = el.closest('.content');
      const below =
        (pane ? pane.getBoundingClientRect().bottom - el.getBoundingClientRect().bottom : 0) +
        (content ? parseFloat(getComputedStyle(content).paddingBottom) || 0 : 0);
      const h = Math.max(MIN_HEIGHT, Math.floor(window.innerHeight - top - below));
      if (Math.abs(el.offsetHeight - h) > 1) el.style.height = `${h}px`;
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(fit);
    };
    fit();
    window.addEventListener('resize', soon);
    // The header above grows and shrinks (an error shown, the side panel folded).
    const ro = new ResizeObserver(soon);
    const page = el.closest('.page');
    if (page) for (const child of Array.from(page.children)) if (!child.contains(el)) ro.observe(child);
    return () => {
      window.removeEventListener('resize', soon);
      ro.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [ref]);
}

/** A line to bring into view and mark; seq tells two jumps to the same line apart. */
export interface LogFocus {
  line: number;
  seq: number;
}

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
  focus,
  onNearTop,
  onNearBottom,
}: {
  lines: LogLines;
  version: number;
  start: number;
  running: boolean;
  autoScroll: boolean;
  focus?: LogFocus | null;
  onNearTop?: () => void;
  onNearBottom?: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(480);
  const atBottom = useRef(true);
  const count = Math.max(0, lines.length - start);
  const prepended = useRef(lines.prepended);
  const nearTop = useRef(onNearTop);
  nearTop.current = onNearTop;
  const nearBottom = useRef(onNearBottom);
  nearBottom.current = onNearBottom;
  const [hit, setHit] = useState(-1);
  // Where following paused (lines appended so far, as `appended` counts them), or null while it follows.
  const [pausedAt, setPausedAt] = useState<number | null>(null);
  const appended = lines.length - lines.prepended;
  const autoScrollRef = useRef(autoScroll);
  autoScrollRef.current = autoScroll;
  const appendedRef = useRef(appended);
  appendedRef.current = appended;
  useFitHeight(ref);

  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    setScrollTop(el.scrollTop);
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
    // A scroll up while following pauses it; back at the end it follows again.
    if (atBottom.current) setPausedAt(null);
    else if (autoScrollRef.current) setPausedAt((p) => (p === null ? appendedRef.current : p));
    if (el.scrollTop < NEAR_TOP_PX && el.scrollHeight > el.clientHeight) nearTop.current?.();
    if (el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_TOP_PX) nearBottom.current?.();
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
    // Lines put in front push the shown ones down; keep the reader's place.
    const added = lines.prepended - prepended.current;
    prepended.current = lines.prepended;
    if (added > 0 && !(autoScroll && atBottom.current)) {
      el.scrollTop += added * ROW;
      setScrollTop(el.scrollTop);
      setHit((h) => (h >= 0 ? h + added : h));
    } else if (autoScroll && atBottom.current) {
      el.scrollTop = el.scrollHeight;
      setScrollTop(el.scrollTop);
    } else if (el.scrollTop !== scrollTop) {
      setScrollTop(el.scrollTop);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [version, start, count, autoScroll, running]);

  useEffect(() => {
    if (autoScroll) atBottom.current = true;
    setPausedAt(null);
  }, [autoScroll]);

  const jumpToEnd = () => {
    const el = ref.current;
    if (!el) return;
    atBottom.current = true;
    setPausedAt(null);
    el.scrollTop = el.scrollHeight;
    setScrollTop(el.scrollTop);
  };
  // A new window (another file or run) starts below the pause point: what it holds is not "new".
  const newLines = pausedAt === null ? 0 : Math.max(0, appended - pausedAt);
  useEffect(() => {
    if (pausedAt !== null && appended < pausedAt) setPausedAt(appended);
  }, [appended, pausedAt]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // No focus: a new search is under way, the old match is no longer marked.
    if (!focus) {
      setHit(-1);
      return;
    }
    const i = focus.line - start;
    if (i < 0) return;
    atBottom.current = false;
    el.scrollTop = Math.max(0, i * ROW - el.clientHeight / 2);
    setScrollTop(el.scrollTop);
    setHit(focus.line);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focus]);

  const first = Math.max(0, Math.floor(scrollTop / ROW) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + height) / ROW) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const text = lines.line(start + i);
    const lvl = lineLevel(text);
    rows.push(
      <div
        key={start + i}
        className={'log-line' + (lvl ? ' log-' + lvl : '') + (start + i === hit ? ' log-hit' : '')}
        style={{ top: i * ROW }}
      >
        {text || ' '}
      </div>,
    );
  }

  return (
    <div className="log-view" ref={ref} onScroll={onScroll} data-lines={count}>
      {count === 0 ? (
        <div className="log-empty">{texts.noLogContent}</div>
      ) : (
        <div className="log-canvas" style={{ height: count * ROW }}>
          {rows}
        </div>
      )}
      {running && <div className="log-live">{texts.live}</div>}
      {newLines > 0 && (
        <button type="button" className="btn btn-sm log-new-lines" onClick={jumpToEnd} title={texts.newLinesTitle} data-new-lines={newLines}>
          {texts.newLines(newLines)}
        </button>
      )}
    </div>
  );
}
