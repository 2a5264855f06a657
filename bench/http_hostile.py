#!/usr/bin/env python3
"""Hostile clients against a local server, and what they cost it.

Usage: http_hostile.py PORT PID MODE COUNT SECONDS
  MODE stall:   COUNT clients each send a chunked POST /vantor/api/resolve of 1-byte chunks
                longer than the buffer the server reads ahead (1.2 MiB), then stop sending and
                hold the connection (once: a client the server closes stays away);
  MODE trailer: the same with a chunked body that ends in a trailer line of 1.2 MiB;
  MODE flood:   COUNT clients send 1-byte chunks without end, starting again when closed;
  MODE deep:    COUNT concurrent POST /vantor/api/resolve of 1 MiB of "[", repeated.
Prints the server's CPU over SECONDS (utime+stime from /proc as a share of one core; the event
loop is the only thread that works for these clients), its RSS before, at its peak and after
the clients are gone, and the latency of SAMPLES normal GET /vantor/api/runner requests on new
connections beside them as curl measures it (p50, p99, max, failures), so that this script's
own event loop, busy writing, is not counted.
Only 127.0.0.1; every count and duration is bounded by the arguments.
"""
import asyncio
import os
import resource
import statistics
import sys
import time

HOST = "127.0.0.1"
SAMPLES = 200


def proc_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(status["VmRSS"].split()[0]), int(fields[11]) + int(fields[12])


def head(port, extra=""):
    return (f"POST /vantor/api/resolve HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
            f"Content-Type: application/json\r\n{extra}").encode()


async def hostile(port, mode, stop):
    chunks = b"1\r\na\r\n" * (1200 * 1024 // 6)
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
        except OSError:
            await asyncio.sleep(0.2)
            continue
        try:
            if mode == "deep":
                body = b"[" * (1 << 20)
                writer.write(head(port, f"Content-Length: {len(body)}\r\n\r\n") + body)
                await writer.drain()
                await reader.read(4096)
            else:
                writer.write(head(port, "Transfer-Encoding: chunked\r\n\r\n"))
                if mode == "trailer":
                    writer.write(b"1\r\na\r\n0\r\nX-Endless: ")
                    chunks = b"a" * (1200 * 1024)
                while not stop.is_set():
                    writer.write(chunks)
                    await writer.drain()
                    if mode != "flood":
                        break
                # Hold the connection until the server ends it or the run ends.
                while not stop.is_set() and not reader.at_eof():
                    try:
                        if not await asyncio.wait_for(reader.read(4096), 0.5):
                            break
                    except asyncio.TimeoutError:
                        pass
        except (ConnectionError, OSError):
            pass
        writer.close()
        if mode in ("stall", "trailer"):
            await stop.wait()


async def timed_get(port):
    proc = await asyncio.create_subprocess_exec(
        "curl", "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code} %{time_total}",
        f"http://{HOST}:{port}/vantor/api/runner", stdout=asyncio.subprocess.PIPE)
    out, _ = await proc.communicate()
    code, seconds = out.decode().split()
    return float(seconds) * 1000, code == "200"


async def main():
    port, pid, mode, count, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rss_before, _ = proc_figures(pid)
    stop = asyncio.Event()
    tasks = [asyncio.create_task(hostile(port, mode, stop)) for _ in range(count)]
    await asyncio.sleep(3)  # every client has sent what it sends
    rss_peak, t0 = proc_figures(pid)
    wall0 = time.monotonic()
    times, failures = [], 0
    for _ in range(SAMPLES):
        try:
            ms, ok = await timed_get(port)
            times.append(ms)
            failures += 0 if ok else 1
        except (asyncio.TimeoutError, OSError, ValueError):
            failures += 1
        rss_peak = max(rss_peak, proc_figures(pid)[0])
        await asyncio.sleep(seconds / SAMPLES)
    rss_now, t1 = proc_figures(pid)
    cpu = (t1 - t0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - wall0) * 100
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    await asyncio.sleep(1)
    rss_after, _ = proc_figures(pid)
    times.sort()
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")
    print(f"mode={mode} clients={count} server_cpu_pct={cpu:.1f} rss_kib before={rss_before} "
          f"peak={max(rss_peak, rss_now)} after={rss_after}")
    print(f"normal GET (new connection): p50 {p(0.5):.2f} ms, p99 {p(0.99):.2f} ms, "
          f"max {times[-1] if times else float('nan'):.2f} ms, failures {failures}/{SAMPLES}")


if __name__ == "__main__":
    asyncio.run(main())
