// A small stand-in for the host application in host mode: it serves the catalog, the context of
// one task and takes runtime registrations, each answer wrapped in the host's JSON envelope.
import http from 'node:http';

/**
 * Starts the host on 127.0.0.1 with a system-chosen port. catalog is the catalog data; contexts
 * maps "projectId/taskId" to context data. Answers { base, requests, registrations, close }.
 */
export async function startFakeHost({ token, catalog, contexts }) {
  const requests = [];
  const registrations = [];
  const waiters = [];

  const send = (res, status, body) => {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };
  const ok = (res, data) => send(res, 200, { success: true, data, message: null });

  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => {
      if (body.length < 1 << 20) body += c;
    });
    req.on('end', () => {
      const url = new URL(req.url, 'http://host.invalid');
      requests.push({ method: req.method, path: url.pathname, query: url.search, auth: req.headers.authorization ?? '' });
      if (req.headers.authorization !== `Bearer ${token}`) {
        send(res, 401, { success: false, data: null, message: 'bad token' });
        return;
      }
      if (req.method === 'GET' && url.pathname === '/catalog') return ok(res, catalog);
      if (req.method === 'GET' && url.pathname === '/context') {
        const key = `${url.searchParams.get('project_id') ?? ''}/${url.searchParams.get('task_id') ?? ''}`;
        const ctx = contexts[key];
        if (!ctx) return send(res, 200, { success: false, data: null, message: `no context ${key}` });
        return ok(res, ctx);
      }
      if (req.method === 'POST' && url.pathname === '/runtime') {
        let reg = null;
        try {
          reg = JSON.parse(body);
        } catch {
          return send(res, 400, { success: false, data: null, message: 'bad json' });
        }
        registrations.push(reg);
        for (const w of waiters.splice(0)) w(reg);
        return ok(res, { accepted: true });
      }
      send(res, 404, { success: false, data: null, message: 'not found' });
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    registrations,
    /** Resolves with the first registration (at once when one arrived already). */
    firstRegistration: () =>
      registrations.length ? Promise.resolve(registrations[0]) : new Promise((r) => waiters.push(r)),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
