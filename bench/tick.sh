#!/usr/bin/env bash
# CPU of the idle daemon holding many registered tasks, each with a stop file and a state file
# to poll on every 800 ms tick (none of the files exists, as for idle tasks). CONTROL=0 leaves
# the control files out of the task files.
# Usage: bench/tick.sh [build] [tasks=1000] [seconds=30]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tasks=${2:-1000}
secs=${3:-30}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
per=100
for p in $(seq $(( (tasks + per - 1) / per ))); do
  d="$work/p$p/.vantor"
  mkdir -p "$d/tasks" "$d/control"
  echo "name: p$p" > "$d/project.yaml"
  for t in $(seq "$per"); do
    if [ "${CONTROL:-1}" = 0 ]; then
      printf 'name: t%s\nversion: 1\nprocesses:\n  - name: m\n    cmd: sleep 60\n' "$t" \
        > "$d/tasks/t$t.yaml"
    else
      printf 'name: t%s\nversion: 1\nwatch:\n  stopFile: .vantor/control/t%s.stop\n  stateFile: .vantor/control/t%s.state\nprocesses:\n  - name: m\n    cmd: sleep 60\n' \
        "$t" "$t" "$t" > "$d/tasks/t$t.yaml"
    fi
  done
done
"$build/vantor" --projects-root "$work" --web 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
until grep -q "vantor: web:" "$work/out" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.05
done
sleep 2
[ -n "${PERF:-}" ] && perf record -F "${PERF_FREQ:-999}" -g -p "$pid" -o "$PERF" -- sleep "$secs" >/dev/null 2>&1 &
hz=$(getconf CLK_TCK)
t0=$(awk '{print $14+$15}' "/proc/$pid/stat")
sleep "$secs"
t1=$(awk '{print $14+$15}' "/proc/$pid/stat")
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" -v n="$tasks" -v r="$rss" \
  'BEGIN {printf "tasks=%d idle cpu %.3f%% of one core, rss %d KiB\n", n, 100*(b-a)/hz/s, r}'
