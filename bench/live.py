"""Figures of the live API on a running daemon (see bench/live.sh).

1. CPU of the daemon while `streams` clients hold GET /vantor/api/events open and nothing
   happens, over `secs` seconds (utime+stime from /proc as a share of one core).
2. Log append latency: a client follows the running task's stdout log on its task stream; the
   benchmark appends a line to the file and times until the line arrives on the stream.
3. Task change latency: a client holds the daemon-wide event stream; the benchmark asks for a
   restart and times from the request to the task event that shows "starting" on the stream.
"""
import json
import os
import socket
import statistics
import sys
import time
import urllib.request

port, pid, streams, secs, lines = (int(a) for a in sys.argv[1:6])
api = f"http://127.0.0.1:{port}/vantor/api"


def get(path, method="GET"):
    req = urllib.request.Request(api + path, method=method, data=b"" if method == "POST" else None)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def open_stream(path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return s


def read_until(s, needle, limit=10.0):
    buf = b""
    end = time.monotonic() + limit
    while needle not in buf:
        s.settimeout(max(0.01, end - time.monotonic()))
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("stream closed")
        buf += chunk
    return buf


def cpu_ticks():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status(name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]


task = get("/tasks")[0]
key = task["key"]
get(f"/tasks/{key}/run", "POST")
for _ in range(100):
    t = get(f"/tasks/{key}")
    if t.get("status") == "running" and t.get("processes"):
        break
    time.sleep(0.1)
out_log = t["processes"][0]["stdoutLog"]

# 1. Idle event streams.
clients = []
for _ in range(streams):
    s = open_stream("/vantor/api/events")
    read_until(s, b"event: hello")
    clients.append(s)
time.sleep(2)
hz = os.sysconf("SC_CLK_TCK")
t0, c0 = time.monotonic(), cpu_ticks()
time.sleep(secs)
t1, c1 = time.monotonic(), cpu_ticks()
cpu = 100.0 * (c1 - c0) / hz / (t1 - t0)
print(f"{streams} idle event streams, {secs}s: daemon cpu {cpu:.3f}% of one core, "
      f"threads {status('Threads')}, rss {status('VmRSS')} KiB")

# 2. Line written -> line on the task stream.
follow = open_stream(f"/vantor/api/tasks/{key}/stream?file={os.path.basename(out_log)}")
read_until(follow, b": ping")
lat = []
with open(out_log, "a") as f:
    for i in range(lines):
        token = f"bench-line-{i}-{time.time_ns()}".encode()
        start = time.monotonic()
        f.write(token.decode() + "\n")
        f.flush()
        read_until(follow, token)
        lat.append((time.monotonic() - start) * 1000)
        time.sleep(0.05 + (i % 7) * 0.037)  # lines at uneven moments against the round timer
lat.sort()
print(f"log line -> task stream, {lines} lines: median {statistics.median(lat):.1f} ms, "
      f"p90 {lat[int(len(lat) * 0.9) - 1]:.1f} ms, max {lat[-1]:.1f} ms")


class Events:
    """Reads one event stream event by event, keeping what a read brought beyond it."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def next_event(self, limit=10.0):
        end = time.monotonic() + limit
        while b"\n\n" not in self.buf:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("stream closed")
            self.buf += chunk
        ev, self.buf = self.buf.split(b"\n\n", 1)
        return ev

    def until_status(self, status):
        needle = f'"status":"{status}"'.encode()
        while True:
            ev = self.next_event()
            if b"event: task\n" in ev and needle in ev and key.encode() in ev:
                return


changes = 30
events = Events(open_stream("/vantor/api/events"))
while b"event: hello" not in events.next_event():
    pass
change_lat = []
for i in range(changes):
    start = time.monotonic()
    get(f"/tasks/{key}/restart", "POST")
    events.until_status("starting")
    change_lat.append((time.monotonic() - start) * 1000)
    events.until_status("running")
    time.sleep(0.05 + (i % 5) * 0.03)
change_lat.sort()
print(f"restart request -> task event on the event stream, {changes} changes: "
      f"median {statistics.median(change_lat):.1f} ms, p90 "
      f"{change_lat[int(len(change_lat) * 0.9) - 1]:.1f} ms, max {change_lat[-1]:.1f} ms")
for s in clients:
    s.close()
follow.close()
events.sock.close()
