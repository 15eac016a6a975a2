#!/usr/bin/env bash
# Installs what is missing, builds, and runs vesko with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
bash "$root/scripts/build.sh" >&2
exec "${VESKO_BUILD_DIR:-$root/build}/vesko" "$@"
