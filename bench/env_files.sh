#!/usr/bin/env bash
# Env files that used to explode or mislead, each in a project of its own with one task whose
# process writes the environment it was given to a file: the value the process received, the daemon's start-up
# time (to the "web:" line) and its peak resident memory (VmHWM) once the task runs.
# Usage: [CASES='self chain-200k ...'] bench/env_files.sh [build] [chain=200000]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
chain=${2:-200000}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home"

# Writes the env file of case $1 to stdout; $2 is the key whose value is shown.
env_text() {
  case "$1" in
    self) echo 'A=${A}' ;;
    doubling-self) echo 'A=${A}${A}' ;;
    path-append) echo 'PATH=${PATH}:/opt/tool/bin' ;;
    two-key-cycle) printf 'A=${B}\nB=${A}\n' ;;
    doubling-cycle) printf 'A=${B}${B}\nB=${A}${A}\n' ;;
    chain-forward) awk 'BEGIN { for (i = 0; i < 10000; i++) printf "K%06d=${K%06d}\n", i, i + 1;
                                 printf "K%06d=end\n", 10000 }' ;;
    chain-backward) awk 'BEGIN { print "K000000=start";
                                  for (i = 1; i <= 10000; i++) printf "K%06d=${K%06d}\n", i, i - 1 }' ;;
    chain-200k) awk -v n="$chain" 'BEGIN { print "K000000=start";
                                  for (i = 1; i < n; i++) printf "K%06d=${K%06d}\n", i, i - 1 }' ;;
    redefine-200k) awk -v n="$chain" 'BEGIN { for (i = 0; i < n; i++)
                                  printf "PATH=${PATH}:/opt/tool%d/bin\n", i }' ;;
  esac
}

shown_key() {
  case "$1" in
    path-append | redefine-200k) echo PATH ;;
    chain-forward) echo K000000 ;;
    chain-backward) echo K010000 ;;
    chain-200k) printf 'K%06d' "$((chain - 1))" ;;
    *) echo A ;;
  esac
}

printf '%-15s %-10s %-10s %-8s %s\n' case start_ms peak_kib started value
cases=${CASES:-self doubling-self path-append two-key-cycle doubling-cycle chain-forward chain-backward chain-200k redefine-200k}
for c in $cases; do
  d="$work/$c"
  mkdir -p "$d/.vantor/envs" "$d/.vantor/tasks"
  echo "name: p" > "$d/.vantor/project.yaml"
  env_text "$c" > "$d/.vantor/envs/000-defaults.env"
  # The environment the process was given, before a login profile could change it (Debian's
  # /etc/profile resets PATH).
  printf 'name: t\nversion: 1\nprocesses:\n  - name: m\n    cmd: tr "\\\\0" "\\\\n" < /proc/$$/environ > %s/env.txt; sleep 60\n' \
    "$d" > "$d/.vantor/tasks/t.yaml"
  start=$(date +%s%N)
  HOME="$work/home" "$build/vantor" --project "$d" --web 127.0.0.1:0 >"$d/out" 2>"$d/err" &
  pid=$!
  until grep -q "vantor: web:" "$d/out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$d/err" >&2; exit 1; }
    sleep 0.01
  done
  end=$(date +%s%N)
  url=$(sed -n 's/^vantor: web: \(http:\/\/[^/]*\).*/\1/p' "$d/out")
  key=$(curl -s "$url/vantor/api/tasks" | grep -o '"key":"[^"]*"' | head -1 | cut -d'"' -f4)
  curl -s -X POST "$url/vantor/api/tasks/$key/restart" >/dev/null
  started=no
  for _ in $(seq 200); do
    if [ -s "$d/env.txt" ]; then started=yes; break; fi
    sleep 0.05
  done
  sleep 0.2
  peak=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  k=$(shown_key "$c")
  # Long values show their end.
  value=$(grep -a "^$k=" "$d/env.txt" 2>/dev/null | cut -d= -f2- | rev | cut -c1-50 | rev || true)
  [ -n "$value" ] || value="(not set)"
  if [ "$started" = no ]; then
    value="$value; lastError: $(curl -s "$url/vantor/api/tasks/$key" |
      grep -o '"lastError":"[^"]*"' | cut -d'"' -f4)"
  fi
  printf '%-15s %-10s %-10s %-8s %s=%s\n' "$c" "$(( (end - start) / 1000000 ))" "$peak" "$started" \
    "$k" "$value"
  curl -s -X POST "$url/vantor/api/tasks/$key/stop" >/dev/null || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=
done
