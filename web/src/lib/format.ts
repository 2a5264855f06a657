// Time, duration and size texts.
import { texts } from './texts';

function parseTime(s: string | undefined | null): number | null {
  if (!s) return null;
  if (s.startsWith('0001-01-01')) return null;
  const t = Date.parse(s);
  return Number.isNaN(t) ? null : t;
}

/** A start time relative to now: just now, or minutes, hours or days ago; "-" when absent. */
export function relativeTime(s: string | undefined | null, now: number = Date.now()): string {
  const t = parseTime(s);
  if (t === null) return '-';
  const sec = Math.floor((now - t) / 1000);
  if (sec < 60) return texts.ago.justNow;
  const min = Math.floor(sec / 60);
  if (min < 60) return texts.ago.minutes(min);
  const h = Math.floor(min / 60);
  if (h < 24) return texts.ago.hours(h);
  return texts.ago.days(Math.floor(h / 24));
}

/** Duration from startedAt to stoppedAt (or now while running): "2h 5m", "5m" or, under a minute, "42s"; "-" without a start. */
export function durationText(
  startedAt: string | undefined,
  stoppedAt: string | undefined,
  running: boolean,
  now: number = Date.now(),
): string {
  const start = parseTime(startedAt);
  if (start === null) return '-';
  const stop = parseTime(stoppedAt);
  // A stop time older than the start belongs to an earlier run.
  const end = !running && stop !== null && stop >= start ? stop : now;
  const totalSec = Math.max(0, Math.floor((end - start) / 1000));
  if (totalSec < 60) return `${totalSec}s`;
  const totalMin = Math.floor(totalSec / 60);
  const h = Math.floor(totalMin / 60);
  const m = totalMin % 60;
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

/** Size as B, KB or MB; KB and MB with one decimal. */
export function sizeText(n: number | undefined | null): string {
  if (n === undefined || n === null || !Number.isFinite(n)) return '-';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** Absolute local time for tooltips and detail panels. */
export function absTime(s: string | undefined | null): string {
  const t = parseTime(s);
  if (t === null) return '-';
  const d = new Date(t);
  const p = (x: number) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
