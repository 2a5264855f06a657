#!/usr/bin/env bash
# Wall time of one `vantorctl ls` (a whole process: start, two requests, table) against a daemon
# holding 100 tasks in 10 projects, 20 of them running. Prints the median and spread over RUNS,
# beside /bin/true (what starting any program costs here), `vantorctl --help` (start-up alone)
# and curl fetching the same list.
# Usage: bench/ctl_ls.sh BUILD_DIR [runs=50]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
runs=${2:-50}
work=$(mktemp -d)
export HOME="$work/home"
mkdir -p "$HOME"
args=()
for p in $(seq 0 9); do
  dir="$work/proj$p/.vantor"
  mkdir -p "$dir/tasks"
  echo "name: proj$p" >"$dir/project.yaml"
  for t in $(seq 0 9); do
    printf 'name: task%d\nversion: 1\nprocesses:\n  - name: main\n    cmd: exec sleep 600\n' \
      "$t" >"$dir/tasks/task$t.yaml"
  done
  args+=(--project "$work/proj$p")
done
"$build/vantor" "${args[@]}" --web 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q 'vantor: web:' "$work/out" && break; sleep 0.1; done
export VANTOR_ADDR=$(sed -n 's|^vantor: web: http://||p' "$work/out")
ctl="$build/vantorctl"
"$ctl" restart --all --project proj0 >/dev/null
"$ctl" restart --all --project proj1 --wait >/dev/null
echo "tasks: $("$ctl" ls | wc -l), running: $("$ctl" ls | grep -c running)"

measure() {
  local label=$1
  shift
  local TIMEFORMAT='%3R %3U %3S' rows=()
  "$@" >/dev/null  # warm-up
  for _ in $(seq "$runs"); do
    rows+=("$({ time "$@" >/dev/null 2>&1; } 2>&1)")
  done
  # Wall time, and CPU time (user + system), which a busy machine disturbs less.
  local walls cpus
  walls=$(printf '%s\n' "${rows[@]}" | awk '{print $1*1000}' | sort -n)
  cpus=$(printf '%s\n' "${rows[@]}" | awk '{print ($2+$3)*1000}' | sort -n)
  local n=${#rows[@]} mid=$(((${#rows[@]} + 1) / 2))
  printf '%-24s wall median %5.1f ms (min %.1f, max %.1f); cpu median %4.1f ms; %d runs\n' \
    "$label" "$(sed -n "${mid}p" <<<"$walls")" "$(head -1 <<<"$walls")" "$(tail -1 <<<"$walls")" \
    "$(sed -n "${mid}p" <<<"$cpus")" "$n"
}
# The floor: starting any program from this shell and timing it.
measure "true (start-up floor)" /bin/true
measure "vantorctl ls" "$ctl" ls
measure "vantorctl ls --json" "$ctl" ls --json
measure "vantorctl --help" "$ctl" --help
measure "curl /vantor/api/tasks" curl -s "http://$VANTOR_ADDR/vantor/api/tasks"
