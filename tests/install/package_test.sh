#!/usr/bin/env bash
# The Debian package holds the installed files under /usr, depends on the shared libraries the
# daemon uses, and its unit starts /usr/bin/vantor.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; exit 1; }
deb=$(ls "$tmp"/vantor_*.deb)

want="./usr/bin/vantor
./usr/bin/vantorctl
./usr/lib/systemd/user/vantor.service
./usr/share/bash-completion/completions/vantorctl
./usr/share/man/man1/vantor.1.gz
./usr/share/man/man1/vantorctl.1.gz
./usr/share/vantor/vantor.example.yaml"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
  echo "package files differ:" >&2
  diff <(echo "$want") <(echo "$got") >&2 || true
  exit 1
fi

[ "$(dpkg-deb -f "$deb" Package)" = vantor ] || { echo "package name" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libcurl4 libyaml-cpp0.7 libfmt9 git; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
    { echo "Depends lacks $lib: $depends" >&2; exit 1; }
done

dpkg-deb -x "$deb" "$tmp/root"
grep -qxF "ExecStart=/usr/bin/vantor --runner-config %h/.config/vantor/vantor.yaml" \
  "$tmp/root/usr/lib/systemd/user/vantor.service" || { echo "unit ExecStart" >&2; exit 1; }
"$tmp/root/usr/bin/vantor" --version >/dev/null
echo "package ok: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
