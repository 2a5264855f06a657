#!/usr/bin/env bash
# What hostile clients cost bench_web_server on 127.0.0.1: stalled chunked bodies, an endless
# trailer, an endless stream of 1-byte chunks and deeply nested JSON, each beside normal requests.
# Usage: bench/http_hostile.sh BUILD_DIR [clients=100] [seconds=10]
set -euo pipefail
build=${1:?build dir}
clients=${2:-100}
dur=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
bin="${BENCH_WEB_SERVER:-$build/bench/bench_web_server}"
out=$(mktemp -d)
ulimit -n "$(ulimit -Hn)"
"$bin" 100 >"$out/port" 2>"$out/err" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$out"' EXIT
for _ in $(seq 50); do [[ -s "$out/port" ]] && break; sleep 0.1; done
port=$(head -1 "$out/port")
python3 "$here/http_hostile.py" "$port" "$pid" none 0 "$dur"
for mode in stall trailer flood; do
  python3 "$here/http_hostile.py" "$port" "$pid" "$mode" "$clients" "$dur"
done
python3 "$here/http_hostile.py" "$port" "$pid" deep 8 "$dur"
