// The access token of a daemon that listens beyond loopback. It arrives once in the URL fragment,
// which the browser never sends to any server, stays in this tab's sessionStorage and leaves
// only as a bearer header to this origin: a cookie would reach every server on the host. A
// loopback daemon needs no token, and then nothing here changes a request.

const STORAGE_KEY = 'vantor.token';
const TICKET_PATH = '/vantor/api/ticket';

/** The token a fragment such as "#token=abc&x=1" carries, and the fragment without it. */
export function splitFragment(hash: string): { token: string | null; rest: string } {
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  const token = params.get('token');
  if (token === null) return { token: null, rest: hash };
  params.delete('token');
  const rest = params.toString();
  return { token, rest: rest ? '#' + rest : '' };
}

/** The URL with a ticket query parameter added. */
export function addTicket(url: string, ticket: string): string {
  return url + (url.includes('?') ? '&' : '?') + 'ticket=' + encodeURIComponent(ticket);
}

function storage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null; // storage switched off: the token lasts as long as the page
  }
}

let pageToken: string | null = null;

/** Takes the token out of the address bar into this tab's storage; call before the first request. */
export function adoptTokenFromURL(): void {
  if (typeof window === 'undefined') return;
  const { token, rest } = splitFragment(window.location.hash);
  if (token === null) return;
  pageToken = token;
  storage()?.setItem(STORAGE_KEY, token);
  const { pathname, search } = window.location;
  window.history.replaceState(window.history.state, '', pathname + search + rest);
}

/** The token this tab holds, or null (loopback daemons need none). */
export function accessToken(): string | null {
  return storage()?.getItem(STORAGE_KEY) ?? pageToken;
}

/** The header that carries the token, when there is one. */
export function authHeaders(): Record<string, string> {
  const token = accessToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

/**
 * The URL, with a short-lived ticket when a token is in use: an EventSource or a link cannot send
 * a header. Without a ticket the URL is returned as it is, and the request meets the 401.
 */
export async function withTicket(url: string): Promise<string> {
  if (!accessToken()) return url;
  try {
    const res = await fetch(TICKET_PATH, { method: 'POST', cache: 'no-store', headers: authHeaders() });
    if (!res.ok) return url;
    const { ticket } = (await res.json()) as { ticket?: string };
    return ticket ? addTicket(url, ticket) : url;
  } catch {
    return url;
  }
}
