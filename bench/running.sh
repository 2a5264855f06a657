#!/usr/bin/env bash
# The daemon holding running tasks: resident memory and threads with N one-process tasks running,
# the daemon's CPU over WINDOW seconds while they run (its tick samples their usage), then the
# time SIGTERM takes to stop them all and exit (every task dies on SIGTERM at once).
# Usage: [WINDOW=30] bench/running.sh [build-dir] [tasks=100]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-100}
work=$(mktemp -d)
trap 'kill -9 "$pid" 2>/dev/null || true; pkill -f "sleep 1000; true" || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/p/.vantor/tasks"
echo "name: p" >"$work/p/.vantor/project.yaml"
for i in $(seq 1 "$n"); do
  printf 'name: t%s\nversion: 1\nprocesses:\n  - name: m\n    cmd: sleep 1000; true\n' "$i" \
    >"$work/p/.vantor/tasks/t$i.yaml"
done
HOME="$work/home" "$build/vantor" --project "$work/p" --web 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 100); do grep -q "web:" "$work/out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^vantor: web: //p' "$work/out")
keys=$(curl -s "$url/vantor/api/tasks" | python3 -c 'import json,sys; [print(t["key"]) for t in json.load(sys.stdin)]')
for k in $keys; do curl -s -o /dev/null -X POST "$url/vantor/api/tasks/$k/restart"; done
for _ in $(seq 1 300); do
  running=$(curl -s "$url/vantor/api/tasks" | grep -o '"status":"running"' | wc -l)
  [ "$running" -ge "$n" ] && break
  sleep 0.1
done
sleep "${SETTLE:-12}"  # the shells have read their profiles; idle pool workers have left (10 s)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
window=${WINDOW:-30}
c0=$(ticks)
sleep "$window"
c1=$(ticks)
hz=$(getconf CLK_TCK)
cpu=$(awk -v d=$((c1 - c0)) -v hz="$hz" -v w="$window" 'BEGIN {printf "%.3f", d / hz / w * 100}')
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
t0=$(date +%s%N)
kill -TERM "$pid"
wait "$pid" || true
t1=$(date +%s%N)
left=$(pgrep -fc "sleep 1000; true" || true)
echo "$n running: rss ${rss_kb} KiB, threads ${threads}, CPU ${cpu} % of one core over ${window} s; SIGTERM to exit $(( (t1 - t0) / 1000000 )) ms, ${left} processes left"
