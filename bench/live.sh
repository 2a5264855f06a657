#!/usr/bin/env bash
# The daemon-wide event stream and the live log stream, measured on the real daemon.
# Usage: bench/live.sh [build-dir] [streams=50] [seconds=60] [lines=40]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
streams=${2:-50}
secs=${3:-60}
lines=${4:-40}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/projects/p/.vantor/tasks"
printf 'name: p\n' >"$work/projects/p/.vantor/project.yaml"
printf 'name: follow\nversion: 1\nprocesses:\n  - name: main\n    cmd: sleep 100000\n' \
  >"$work/projects/p/.vantor/tasks/follow.yaml"
# Task commands run under a login shell: an empty HOME keeps any profile out.
HOME="$work/home" "$build/vantor" --projects-root "$work/projects" --web 127.0.0.1:0 \
  >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q "web:" "$work/out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/out" | head -1)
python3 bench/live.py "$port" "$pid" "$streams" "$secs" "$lines"
