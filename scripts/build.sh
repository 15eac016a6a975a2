#!/usr/bin/env bash
# Configures and builds everything (libraries, vesko, tests, benchmarks) in build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VESKO_BUILD_DIR:-$root/build}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Lets ccache cache the precompiled headers and the files built with them
# (CMakeLists.txt sets the same for builds started without this script).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# A cold build compiles each target's sources in batches (about half the CPU
# time); VESKO_UNITY_BUILD=OFF builds file by file, as an IDE or a plain
# cmake configure does.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESKO_UNITY_BUILD="${VESKO_UNITY_BUILD:-ON}" >/dev/null
cmake --build "$build" -j"$(nproc)"
