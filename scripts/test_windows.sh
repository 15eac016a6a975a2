#!/usr/bin/env bash
# Cross-builds what builds for Windows so far (mingw-w64, cmake/toolchain-mingw64.cmake)
# into build-windows/ (or $VESKO_WINDOWS_BUILD_DIR) and runs its test programs
# under Wine through CTest, one entry per program, in a Wine prefix made for
# this run and removed after it. Prints CTest's summary and the time of each
# stage; exits non-zero when anything fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VESKO_WINDOWS_BUILD_DIR:-$root/build-windows}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

stages=()
stage_start=$EPOCHREALTIME
# Records the time since the last stage ended under the name $1.
stage_done() {
  local now=$EPOCHREALTIME
  stages+=("$(awk -v name="$1" -v from="$stage_start" -v to="$now" 'BEGIN { printf "%-10s %7.1f s", name, to - from }')")
  stage_start=$now
}
print_stages() {
  echo "[windows] stage times:"
  local s
  for s in "${stages[@]}"; do echo "[windows]   $s"; done
}

# The third-party libraries the Windows folders link, cross-built from
# Debian's sources into a prefix outside the checkout (reused while its
# recipe holds), unless VESKO_WINDOWS_DEPS names one already.
deps="${VESKO_WINDOWS_DEPS:-}"
if [ -z "$deps" ]; then
  deps=$(bash "$root/scripts/windows_deps.sh" | tail -n 1)
fi
stage_done libraries
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVESKO_WINDOWS_DEPS="$deps" \
  -DVESKO_UNITY_BUILD="${VESKO_UNITY_BUILD:-ON}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
stage_done configure
cmake --build "$build" -j"$(nproc)"
stage_done build

# A Wine prefix of this run's own: no state from an earlier run, none left
# behind. WINEDEBUG=-all keeps Wine's own diagnostics (and the wrapper's
# note about the missing 32-bit Wine) out of the test output.
prefix="$(mktemp -d "${TMPDIR:-/tmp}/vesko-wine.XXXXXX")"
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# No Mono and no Gecko: nothing here needs .NET or the HTML engine, and
# their installers would ask to download them.
WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot -i >/dev/null 2>&1
wineserver -w
stage_done wineboot

status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=$?
stage_done tests

# vesko.exe end to end, in this run's Wine prefix (WINEPREFIX above), against
# the Linux build's scripted model server, which the Linux stage builds.
python3 "$root/tests/windows/vesko_exe_e2e.py" "$build" "${VESKO_BUILD_DIR:-$root/build}/tests/support/scripted_model_server" || status=$?
stage_done e2e

# Each program's count of cases, and every skipped case with its reason.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  tr -d '\r' < "$log" | awk '
    /^[0-9]+\/[0-9]+ Test: / { program = $3 }
    /^\[ RUN      \] / { name = $4 }
    /: Skipped$/ { getline reason; printf "[windows] %s: skipped %s: %s\n", program, name, reason }
    /^\[  (PASSED|SKIPPED|FAILED)  ?\] [0-9]+ tests?[.,]/ { printf "[windows] %s: %s %s\n", program, $4, tolower($2) }
  '
fi
print_stages
exit "$status"
