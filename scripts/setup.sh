#!/usr/bin/env bash
# Installs what building and testing vantor needs on Debian 12, only where it is missing.
# With --demo, only what building and running the daemon needs (no test libraries, no browser).
# `--part build` takes only the C++ toolchain and libraries, `--part ui` only node, npm and the
# UI's packages, so that the demo compiles the daemon while the UI's parts download.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git bash curl ca-certificates procps
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  libcli11-dev
  chromium fonts-wqy-microhei python3 clang-format
  help2man dpkg-dev file
)
# Needed by the tests and benchmarks alone (cpp-httplib serves the test hosts), and by the
# manual pages and the Debian package (help2man, dpkg-shlibdeps, file), which the demo skips.
test_only=(googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev chromium
           fonts-wqy-microhei clang-format help2man dpkg-dev file)
demo=false
part=all
while (($#)); do
  case $1 in
    --demo) demo=true ;;
    --part) part=$2; shift ;;
    *) echo "setup: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

missing=()
if [ "$part" != ui ]; then
  for p in "${packages[@]}"; do
    if $demo && [[ " ${test_only[*]} " == *" $p "* ]]; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi
if [ "$part" != build ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "setup: please install as root: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages for the web UI (exact versions from the lock file).
if [ "$part" != build ] && [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
