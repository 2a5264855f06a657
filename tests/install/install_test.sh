#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR lays out exactly the listed files, the installed
# programs run, and the user unit starts the installed daemon the way it is meant to.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=/opt/vantor-test

# Every rule is in the default component; naming it writes the manifest to a file of its own, so
# that the manifest of the user's own install (which `make uninstall` reads) stays as it was.
users_manifest=$(cat "$build/install_manifest.txt" 2>/dev/null || echo none)
DESTDIR="$tmp/root" cmake --install "$build" --prefix "$prefix" --component Unspecified \
  >"$tmp/install.log"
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
manifest=$(sed "s|^$prefix/||" "$build/install_manifest_Unspecified.txt" | LC_ALL=C sort)
[ "$manifest" = "$want" ] || { echo "manifest:" >&2; cat "$build/install_manifest_Unspecified.txt" >&2; exit 1; }

[ "$(cat "$build/install_manifest.txt" 2>/dev/null || echo none)" = "$users_manifest" ] ||
  { echo "the test changed $build/install_manifest.txt" >&2; exit 1; }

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
  # The daemon is checked where DESTDIR put it, and the Documentation= pages are looked up among
  # the installed ones (when man is there to look).
  sed "s|^ExecStart=$prefix/|ExecStart=$root/|" "$unit" >"$tmp/vantor.service"
  man_flag=--man=yes
  command -v man >/dev/null 2>&1 || man_flag=--man=no
  if ! out=$(MANPATH="$root/share/man" systemd-analyze verify "$man_flag" "$tmp/vantor.service" 2>&1) ||
    [ -n "$out" ]; then
    echo "systemd-analyze verify: $out" >&2
    exit 1
  fi
else
  echo "systemd-analyze not present: the unit is not verified"
fi
echo "install ok"
