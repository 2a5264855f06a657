#!/usr/bin/env bash
# HTTP server figures: requests/s and latency of two JSON endpoints with 1000 tasks (wrk), then
# CPU and RSS of the server with 200 open event streams.
# Usage: bench/web.sh BUILD_DIR [duration_s=10]
set -euo pipefail
build=${1:?build dir}
dur=${2:-10}
bin="$build/bench/bench_web_server"
out=$(mktemp -d)
"$bin" 1000 >"$out/port" 2>"$out/err" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$out"' EXIT
for _ in $(seq 50); do [[ -s "$out/port" ]] && break; sleep 0.1; done
port=$(head -1 "$out/port")
base="http://127.0.0.1:$port/vantor/api"

for path in runner tasks; do
  echo "== GET /vantor/api/$path (wrk -t2 -c10 -d${dur}s --latency)"
  wrk -t2 -c10 -d"${dur}s" --latency "$base/$path" | grep -E 'Requests/sec|50%|99%|Non-2xx|Socket errors' || true
done

task="0123456789ab:proj:task0"
rss() { awk '/VmRSS/ {print $2" kB"}' /proc/$pid/status; }
ticks() { awk '{print $14+$15}' /proc/$pid/stat; }
echo "== 200 event streams for ${dur}s"
echo "RSS before: $(rss)"
curls=()
for i in $(seq 200); do
  curl -sN "$base/tasks/$task/stream" >"$out/s$i" 2>/dev/null &
  curls+=($!)
done
sleep 2
t0=$(ticks)
sleep "$dur"
t1=$(ticks)
hz=$(getconf CLK_TCK)
echo "RSS with streams: $(rss); threads: $(ls /proc/$pid/task | wc -l)"
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v d="$dur" 'BEGIN {printf "CPU: %.1f%% of one core\n", (b-a)/hz/d*100}'
pings=$(cat "$out"/s* | grep -c '^: ping' || true)
echo "pings received over all streams: $pings"
kill "${curls[@]}" 2>/dev/null || true
wait "${curls[@]}" 2>/dev/null || true
