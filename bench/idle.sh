#!/usr/bin/env bash
# Resident memory and CPU of the daemon idling on the example projects (no task running).
# Usage: bench/idle.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-60}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cp -r examples/projects "$work/projects"
"$build/vantor" --projects-root "$work/projects" --web 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
sleep 2  # start-up
ticks=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$pid/stat")
sleep "$secs"
read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$pid/stat")
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
cpu=$(awk -v d=$(( (u1 + s1) - (u0 + s0) )) -v t="$ticks" -v s="$secs" 'BEGIN {printf "%.3f", 100 * d / t / s}')
echo "idle ${secs}s: rss ${rss_kb} KiB (peak ${hwm_kb} KiB), cpu ${cpu}% of one core, threads ${threads}"
