#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR lays out exactly the listed files, the installed
# programs run, and the user unit starts the installed daemon the way it is meant to.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=/opt/vantor-test

DESTDIR="$tmp/root" cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
root="$tmp/root$prefix"

want="bin/vantor
bin/vantorctl
lib/systemd/user/vantor.service
share/bash-completion/completions/vantorctl
share/man/man1/vantor.1.gz
share/man/man1/vantorctl.1.gz
share/vantor/vantor.example.yaml"
got=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
  echo "installed files differ:" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi
# Nothing outside the prefix, and the manifest lists what is there.
outside=$(cd "$tmp/root" && find . -type f | grep -v "^\.$prefix/" || true)
[ -z "$outside" ] || { echo "installed outside the prefix: $outside" >&2; exit 1; }
[ "$(wc -l <"$build/install_manifest.txt")" -eq 7 ] || { echo "manifest:" >&2; cat "$build/install_manifest.txt" >&2; exit 1; }

"$root/bin/vantor" --version | grep -q '^vantor v' || { echo "vantor --version failed" >&2; exit 1; }
"$root/bin/vantorctl" --version | grep -q '^vantorctl v' || { echo "vantorctl --version failed" >&2; exit 1; }
for page in vantor vantorctl; do
  zcat "$root/share/man/man1/$page.1.gz" | grep -q '^\.SH FILES\|^\.SH DESCRIPTION' ||
    { echo "$page.1 has no description" >&2; exit 1; }
done
zcat "$root/share/man/man1/vantorctl.1.gz" | grep -q 'init' || { echo "vantorctl.1 lacks init" >&2; exit 1; }

unit="$root/lib/systemd/user/vantor.service"
for line in \
  "ExecStart=$prefix/bin/vantor --runner-config %h/.config/vantor/vantor.yaml" \
  "Restart=on-failure" \
  "KillMode=process" \
  "StandardOutput=journal" \
  "StandardError=journal" \
  "WantedBy=default.target"; do
  grep -qxF "$line" "$unit" || { echo "unit lacks: $line" >&2; cat "$unit" >&2; exit 1; }
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # Checked as installed: the unit's ExecStart must name the daemon that is there.
  mkdir -p "$tmp/verify$prefix"
  cp -a "$root/." "$tmp/verify$prefix/"
  if ! out=$(systemd-analyze verify --root="$tmp/verify" "$tmp/verify$prefix/lib/systemd/user/vantor.service" 2>&1); then
    echo "systemd-analyze verify: $out" >&2
    exit 1
  fi
  [ -z "$out" ] || { echo "systemd-analyze verify: $out" >&2; exit 1; }
else
  echo "systemd-analyze not present: the unit's syntax is not verified"
fi
echo "install ok"
