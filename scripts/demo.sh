#!/usr/bin/env bash
# Runs the daemon on the example projects: two plain projects and a git repository with two
# worktrees, prepared fresh under <build>/demo (logs and run state stay out of the source tree).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp -r examples/projects "$demo/projects"
cp -r examples/repos/shop "$demo/shop"
(
  cd "$demo/shop"
  git init -q -b main
  git -c user.name=demo -c user.email=demo@example.invalid add -A
  git -c user.name=demo -c user.email=demo@example.invalid commit -qm "shop"
  git worktree add -q -b feature ../shop-feature
)
# The second worktree serves on its own port.
echo "SHOP_PORT=18091" > "$demo/shop-feature/.vantor/shop.local.env"
cat > "$demo/vantor.yaml" <<YAML
runner:
  name: demo
retention:
  keepRuns: 20
  keepSize: 1GiB
repos:
  - name: shop
    rootDir: shop
YAML
echo "demo: runner config $demo/vantor.yaml, projects under $demo/projects"
exec "$build/vantor" --runner-config "$demo/vantor.yaml" --projects-root "$demo/projects"
