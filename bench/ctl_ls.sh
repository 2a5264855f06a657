#!/usr/bin/env bash
# Wall time of one `vantorctl ls` (a whole process: start, two requests, table) against a daemon
# holding 100 tasks in 10 projects, 20 of them running. Prints the median and spread over RUNS.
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
  local times=() t0 t1
  "$@" >/dev/null  # warm-up
  for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME
    "$@" >/dev/null
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b-a)*1000}')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" '
    {v[NR]=$1} END {printf "%-22s median %.2f ms  (min %.2f, max %.2f, %d runs)\n", label,
                    v[int((NR+1)/2)], v[1], v[NR], NR}'
}
measure "vantorctl ls" "$ctl" ls
measure "vantorctl ls --json" "$ctl" ls --json
measure "curl /vantor/api/tasks" curl -s "http://$VANTOR_ADDR/vantor/api/tasks"
