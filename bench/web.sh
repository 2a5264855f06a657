#!/usr/bin/env bash
# HTTP server figures against bench_web_server on 127.0.0.1:
#  1. keep-alive requests/s and latency of GET /vantor/api/runner and /vantor/api/tasks (wrk);
#  2. threads, RSS and CPU of the server with IDLE slow clients, and the time of a normal request;
#  3. the same with STREAMS open event streams, then with both at once.
# Usage: bench/web.sh BUILD_DIR [seconds=10] [tasks=100] [idle=2000] [streams=1000]
set -euo pipefail
build=${1:?build dir}
dur=${2:-10}
tasks=${3:-100}
idle=${4:-2000}
streams=${5:-1000}
here=$(cd "$(dirname "$0")" && pwd)
bin="${BENCH_WEB_SERVER:-$build/bench/bench_web_server}"
out=$(mktemp -d)
ulimit -n "$(ulimit -Hn)"
"$bin" "$tasks" >"$out/port" 2>"$out/err" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$out"' EXIT
for _ in $(seq 50); do [[ -s "$out/port" ]] && break; sleep 0.1; done
port=$(head -1 "$out/port")
base="http://127.0.0.1:$port/vantor/api"

echo "== idle server: threads $(ls /proc/$pid/task | wc -l), RSS $(awk '/VmRSS/ {print $2" kB"}' /proc/$pid/status)"
for path in runner tasks; do
  echo "== GET /vantor/api/$path, $tasks tasks (wrk -t2 -c10 -d${dur}s --latency, keep-alive)"
  wrk -t2 -c10 -d"${dur}s" --latency "$base/$path" | grep -E 'Requests/sec|50%|99%|Non-2xx|Socket errors' || true
done

echo "== $idle slow clients for ${dur}s"
python3 "$here/web_load.py" "$port" "$pid" idle "$idle" "$dur"
sleep 6  # let the server drop them (5 s head limit)
echo "== $streams event streams for ${dur}s"
python3 "$here/web_load.py" "$port" "$pid" stream "$streams" "$dur" "0123456789ab:proj:task0"
sleep 2
echo "== $idle slow clients and $streams event streams at once for ${dur}s"
python3 "$here/web_load.py" "$port" "$pid" mixed "$idle" "$dur" "0123456789ab:proj:task0" "$streams"
