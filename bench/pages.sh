#!/usr/bin/env bash
# CPU and memory of the idle daemon with many web pages open: each page holds the daemon-wide
# event stream, and every fifth page is a task page that also follows its task's stream.
# Usage: bench/pages.sh [build-dir] [pages=50] [seconds=60]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pages=${2:-50}
secs=${3:-60}
work=$(mktemp -d)
curls=()
cleanup() {
  for c in "${curls[@]}"; do kill "$c" 2>/dev/null || true; done
  kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -r examples/projects "$work/projects"
mkdir "$work/home"
HOME="$work/home" "$build/vantor" --projects-root "$work/projects" --web 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 50); do
  grep -q '^vantor: web: ' "$work/out" 2>/dev/null && break
  sleep 0.1
done
base=$(sed -n 's/^vantor: web: \(http:[^ ]*\).*/\1/p' "$work/out" | head -1)
base=${base%/}
key=$(curl -s "$base/vantor/api/tasks" | python3 -c 'import json,sys; t=json.load(sys.stdin); print(t[0]["key"] if t else "")')
for i in $(seq "$pages"); do
  curl -sN "$base/vantor/api/events" >/dev/null &
  curls+=($!)
  if [ -n "$key" ] && [ $((i % 5)) -eq 0 ]; then
    curl -sN "$base/vantor/api/tasks/$key/stream" >/dev/null &
    curls+=($!)
  fi
done
sleep 2  # connections settle
ticks=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$pid/stat")
sleep "$secs"
read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$pid/stat")
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
cpu=$(awk -v d=$(( (u1 + s1) - (u0 + s0) )) -v t="$ticks" -v s="$secs" 'BEGIN {printf "%.3f", 100 * d / t / s}')
echo "${pages} pages idle ${secs}s (${#curls[@]} streams): cpu ${cpu}% of one core, rss ${rss_kb} KiB, threads ${threads}"
