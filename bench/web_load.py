#!/usr/bin/env python3
"""Holds many connections open against a local server and reports what they cost it.

Usage: web_load.py PORT PID MODE COUNT SECONDS [TASK_KEY [STREAMS]]
  MODE idle:   COUNT connections that trickle a request head one byte every 400 ms and open
               a fresh connection whenever the server closes one (slow clients);
  MODE stream: COUNT event streams of TASK_KEY, read as they come;
  MODE mixed:  COUNT slow clients and STREAMS event streams at once.
Prints, after the connections are up: the server's threads, RSS and CPU over SECONDS, and the
time of a normal GET /vantor/api/runner on a new connection as curl measures it (median and max
of 20).
Only 127.0.0.1; every count and duration is bounded by the arguments.
"""
import asyncio
import resource
import statistics
import sys
import time

HOST = "127.0.0.1"


def proc_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return int(status["Threads"]), int(status["VmRSS"].split()[0]), ticks


async def slow_client(port, stop):
    head = f"GET /vantor/api/runner HTTP/1.1\r\nHost: {HOST}:{port}\r\nX-Slow: " + "a" * 400
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            await asyncio.sleep(0.2)
            continue
        try:
            for ch in head:
                if stop.is_set() or reader.at_eof():
                    break
                writer.write(ch.encode())
                await writer.drain()
                await asyncio.sleep(0.4)
        except (ConnectionError, OSError):
            pass
        writer.close()


async def stream_client(port, task, stop, counts, i):
    try:
        reader, writer = await asyncio.open_connection(HOST, port)
        writer.write(f"GET /vantor/api/tasks/{task}/stream HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode())
        await writer.drain()
        while not stop.is_set():
            data = await reader.read(65536)
            if not data:
                break
            counts[i] += data.count(b": ping")
        writer.close()
    except (ConnectionError, OSError):
        pass


async def timed_get(port):
    # curl times the request itself, so this event loop's own delays are not counted.
    proc = await asyncio.create_subprocess_exec(
        "curl", "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code} %{time_total}",
        f"http://{HOST}:{port}/vantor/api/runner", stdout=asyncio.subprocess.PIPE)
    out, _ = await proc.communicate()
    code, seconds = out.decode().split()
    return float(seconds) * 1000, code == "200"


async def main():
    port, pid, mode, count, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    task = sys.argv[6] if len(sys.argv) > 6 else ""
    streams = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stop = asyncio.Event()
    n_slow = count if mode in ("idle", "mixed") else 0
    n_streams = count if mode == "stream" else streams if mode == "mixed" else 0
    counts = [0] * n_streams
    tasks = []
    for i in range(max(n_slow, n_streams)):
        if i < n_slow:
            tasks.append(asyncio.create_task(slow_client(port, stop)))
        if i < n_streams:
            tasks.append(asyncio.create_task(stream_client(port, task, stop, counts, i)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)
    await asyncio.sleep(2)
    threads0, rss0, t0 = proc_figures(pid)
    wall0 = time.monotonic()
    times, failures = [], 0
    for _ in range(20):
        try:
            ms, ok = await timed_get(port)
            times.append(ms)
            failures += 0 if ok else 1
        except (asyncio.TimeoutError, OSError, ValueError):
            failures += 1
        await asyncio.sleep(seconds / 20)
    threads1, rss1, t1 = proc_figures(pid)
    cpu = (t1 - t0) / resource_hz() / (time.monotonic() - wall0) * 100
    print(f"mode={mode} slow={n_slow} streams={n_streams} threads={threads1} rss_kib={rss1} cpu_pct={cpu:.1f}")
    if times:
        print(f"normal GET: median {statistics.median(times):.2f} ms, max {max(times):.2f} ms, "
              f"failures {failures}/20")
    if n_streams:
        alive = sum(1 for c in counts if c > 0)
        print(f"streams that got pings: {alive}/{n_streams}")
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


def resource_hz():
    import os
    return os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    asyncio.run(main())
