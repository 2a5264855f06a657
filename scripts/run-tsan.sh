#!/usr/bin/env bash
# Builds and runs the concurrent modules' tests under ThreadSanitizer.
set -euo pipefail
build=$1
jobs=${2:-2}
targets=()
for m in runner web scanning; do
  [ -f "src/$m/CMakeLists.txt" ] && targets+=("vantor_${m}_test")
done
((${#targets[@]})) || exit 0
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
for t in "${targets[@]}"; do
  m=${t#vantor_}; m=${m%_test}
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    "$build/src/$m/$t"
done
