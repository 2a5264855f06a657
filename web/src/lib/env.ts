import type { InjectedEnvs } from './types';

const sensitiveSuffixes = ['_TOKEN', '_SECRET', '_PASSWORD'];

/** Keys ending, case-insensitively, in _TOKEN, _SECRET or _PASSWORD are sensitive. */
export function isSensitiveKey(key: string): boolean {
  const k = key.toUpperCase();
  return sensitiveSuffixes.some((s) => k.endsWith(s));
}

/** Four characters or fewer become "****"; longer keep the first two and last two around "****". */
export function maskValue(value: string): string {
  const chars = Array.from(value);
  if (chars.length <= 4) return '****';
  return chars.slice(0, 2).join('') + '****' + chars.slice(-2).join('');
}

/** What the server sends in place of a value it never reveals. */
export const REDACTED = '<redacted>';

export function isRedacted(value: string): boolean {
  return value === REDACTED;
}

/** A value the server already withheld is shown as it came; masking it again would hide that. */
export function shownValue(key: string, value: string, reveal: boolean): string {
  return !reveal && isSensitiveKey(key) && !isRedacted(value) ? maskValue(value) : value;
}

/** Whether the reveal switch would change anything: some sensitive value came unredacted. */
export function hasRevealable(map: Record<string, string>): boolean {
  return Object.entries(map).some(([k, v]) => isSensitiveKey(k) && !isRedacted(v));
}

export function hasRedacted(map: Record<string, string>): boolean {
  return Object.values(map).some(isRedacted);
}

export interface EnvRow {
  key: string;
  value: string;
}

/** The env map of the chosen view: "base" or a process name. */
export function envViewMap(snap: InjectedEnvs | null, view: string): Record<string, string> {
  if (!snap) return {};
  if (view === 'base') return snap.base ?? {};
  const p = snap.processes?.find((x) => x.name === view);
  return p?.env ?? {};
}

/** Rows sorted by key, values masked unless revealed, filtered by a key/value search. */
export function envRows(map: Record<string, string>, search: string, reveal: boolean): EnvRow[] {
  const q = search.trim().toLowerCase();
  return Object.keys(map)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((key) => ({ key, value: shownValue(key, map[key], reveal) }))
    .filter((r) => !q || r.key.toLowerCase().includes(q) || r.value.toLowerCase().includes(q));
}

/** The shown rows as an indented JSON object. */
export function rowsJSON(rows: EnvRow[]): string {
  const o: Record<string, string> = {};
  for (const r of rows) o[r.key] = r.value;
  return JSON.stringify(o, null, 2);
}
