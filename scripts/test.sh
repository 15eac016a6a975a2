#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the Linux
# build first, then the Windows cross-build under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VESKO_BUILD_DIR:-$root/build}"
bash "$root/scripts/setup.sh"
# The Linux build takes about 2 GB, the Windows build 1 GB and its libraries
# 0.3 GB (more while they build): say so up front when the disk is short, so a
# build that then fails for want of space is read for what it is.
free_kb=$(df -Pk "$root" | awk 'NR == 2 { print $4 }')
if [ -n "$free_kb" ] && [ "$free_kb" -lt 5000000 ]; then
  echo "[test] warning: only $((free_kb / 1024)) MB free on the disk of $root; the builds need about 5 GB" >&2
fi
if [ -f "$root/tests/support/package.json" ]; then
  (cd "$root/tests/support" && npm ci --no-audit --no-fund --loglevel=error)
fi
bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
# Then the Windows cross-build and its tests under Wine.
bash "$root/scripts/test_windows.sh"
