#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux
# build first, then the Windows cross-build under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VESKO_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
if [ -f "$root/tests/support/package.json" ]; then
  (cd "$root/tests/support" && npm ci --no-audit --no-fund --loglevel=error)
fi
bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
# Then the Windows cross-build and its tests under Wine.
bash "$root/scripts/test_windows.sh"
