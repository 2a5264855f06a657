#!/usr/bin/env bash
# Full-scan figures on a generated tree of REPOS repositories x 4 worktrees x 5 tasks: time from
# start to the first reconcile (the "web:" line), the time the same git queries take on their own,
# and the daemon's resident memory after the first reconcile.
# Usage: bench/scan.sh [build] [repos=50]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
repos=${2:-50}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b \
  GIT_COMMITTER_EMAIL=b@b
echo "repos:" > "$work/vantor.yaml"
for r in $(seq "$repos"); do
  d="$work/r$r"
  mkdir -p "$d/.vantor/tasks" "$d/.vantor/envs"
  echo "name: p$r" > "$d/.vantor/project.yaml"
  echo "A=1" > "$d/.vantor/envs/000-defaults.env"
  for t in 1 2 3 4 5; do
    printf 'name: t%s\nversion: 1\nprocesses:\n  - name: m\n    cmd: sleep 60\n    ports: [%s]\n' \
      "$t" "$((20000 + r * 10 + t))" > "$d/.vantor/tasks/t$t.yaml"
  done
  git -C "$d" init -q -b main && git -C "$d" add -A && git -C "$d" commit -qm init
  for w in 2 3 4; do git -C "$d" worktree add -q -b "w$w" "$work/r$r-w$w"; done
  echo "  - rootDir: r$r" >> "$work/vantor.yaml"
done

start=$(date +%s%N)
"$build/vantor" --runner-config "$work/vantor.yaml" --web 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
until grep -q "vantor: web:" "$work/out" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.01
done
end=$(date +%s%N)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")

# The git queries one scan runs, on their own.
gstart=$(date +%s%N)
for r in $(seq "$repos"); do
  d="$work/r$r"
  git -C "$d" rev-parse --show-toplevel >/dev/null
  git -C "$d" worktree list --porcelain >/dev/null
  for wt in "$d" "$d"-w2 "$d"-w3 "$d"-w4; do git -C "$wt" rev-parse --show-toplevel >/dev/null; done
  git -C "$d" rev-parse HEAD >/dev/null
  git -C "$d" symbolic-ref -q --short HEAD >/dev/null
  git -C "$d" rev-parse --git-common-dir >/dev/null
done
gend=$(date +%s%N)
tasks=$(grep -c . "$work/err" || true)
scan_ms=$(( (end - start) / 1000000 ))
git_ms=$(( (gend - gstart) / 1000000 ))
echo "repos=$repos worktrees=$((repos * 4)) tasks=$((repos * 20))"
echo "start to first reconcile: ${scan_ms} ms; the same git queries alone: ${git_ms} ms" \
  "($(( git_ms * 100 / (scan_ms > 0 ? scan_ms : 1) ))%)"
echo "resident memory after the first reconcile: ${rss} KiB; stderr lines: $tasks"
