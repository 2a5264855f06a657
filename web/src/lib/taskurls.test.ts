import { describe, expect, it } from 'vitest';
import { taskURLs } from './taskurls';

const task = {
  declaredProcesses: [
    { name: 'web', ports: [8080, 8443] },
    { name: 'worker' },
    { name: 'api', ports: [9000] },
  ],
  httpProbes: [
    { name: 'health', url: 'http://127.0.0.1:9000/healthz?deep=1' },
    { name: 'local', url: 'http://localhost:8080/ready' },
    { name: 'elsewhere', url: 'https://svc.example.invalid/ping' },
  ],
};

describe('taskURLs', () => {
  it('a page on loopback: ports on that host, probes as written', () => {
    expect(taskURLs(task, '127.0.0.1')).toEqual([
      { name: 'web', url: 'http://127.0.0.1:8080/' },
      { name: 'web', url: 'http://127.0.0.1:8443/' },
      { name: 'api', url: 'http://127.0.0.1:9000/' },
      { name: 'health', url: 'http://127.0.0.1:9000/healthz?deep=1' },
      { name: 'local', url: 'http://localhost:8080/ready' },
      { name: 'elsewhere', url: 'https://svc.example.invalid/ping' },
    ]);
  });

  it('a page reached remotely: loopback probes name the page host, others stay', () => {
    expect(taskURLs(task, 'devbox.lan').map((u) => u.url)).toEqual([
      'http://devbox.lan:8080/',
      'http://devbox.lan:8443/',
      'http://devbox.lan:9000/',
      'http://devbox.lan:9000/healthz?deep=1',
      'http://devbox.lan:8080/ready',
      'https://svc.example.invalid/ping',
    ]);
  });

  it.each([
    ['an IPv6 page host, as location gives it', '[fd00::5]', 'http://[fd00::5]:8080/', 'http://[fd00::5]:8080/ready'],
    ['an IPv6 page host without brackets', 'fd00::5', 'http://[fd00::5]:8080/', 'http://[fd00::5]:8080/ready'],
    ['IPv6 loopback counts as local', '[::1]', 'http://[::1]:8080/', 'http://localhost:8080/ready'],
    ['localhost in capitals counts as local', 'LOCALHOST', 'http://LOCALHOST:8080/', 'http://localhost:8080/ready'],
  ])('%s', (_name, host, port, probe) => {
    const urls = taskURLs({ declaredProcesses: [{ name: 'web', ports: [8080] }], httpProbes: [{ name: 'p', url: 'http://localhost:8080/ready' }] }, host);
    expect(urls.map((u) => u.url)).toEqual([port, probe]);
  });

  it('a probe that is not a URL is shown as written; an address comes once', () => {
    const urls = taskURLs(
      {
        declaredProcesses: [
          { name: 'a', ports: [3000] },
          { name: 'b', ports: [3000] },
        ],
        httpProbes: [
          { name: 'root', url: 'http://127.0.0.1:3000/' },
          { name: 'odd', url: 'not a url' },
        ],
      },
      '10.0.0.7',
    );
    expect(urls).toEqual([
      { name: 'a', url: 'http://10.0.0.7:3000/' },
      { name: 'odd', url: 'not a url' },
    ]);
  });

  it('a probe with a scheme other than http or https is never offered as a link', () => {
    const httpProbes = [
      { name: 'js', url: 'javascript:alert(1)' },
      { name: 'data', url: 'data:text/html,<b>x</b>' },
      { name: 'ok', url: 'https://127.0.0.1:8443/health' },
    ];
    expect(taskURLs({ httpProbes }, '127.0.0.1')).toEqual([{ name: 'ok', url: 'https://127.0.0.1:8443/health' }]);
    expect(taskURLs({ httpProbes }, 'devbox.lan')).toEqual([{ name: 'ok', url: 'https://devbox.lan:8443/health' }]);
  });

  it('a task without ports or probes has no addresses', () => {
    expect(taskURLs({}, 'devbox.lan')).toEqual([]);
  });
});
