#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, only when missing.
# Idempotent: a machine that has everything is left untouched.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libboost1.81-all-dev libboost-url1.81-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev libnghttp2-dev libbrotli-dev zlib1g-dev
  libssl-dev openssl
  librocksdb-dev libzstd-dev rocksdb-tools xxhash
  libre2-dev libabsl-dev
  libyaml-cpp-dev libspdlog-dev libfmt-dev
  libtree-sitter-dev libxxhash-dev libdtl-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  bash coreutils curl python3 procps
  python3-botocore python3-jsonschema python3-yaml python3-wcmatch python3-numpy libopenblas0-pthread
  ripgrep fd-find fzf python3-nbformat python3-networkx
  botan python3-botan
  clangd
  fonts-dejavu-core fonts-wqy-microhei qpdf poppler-utils
  openssh-server openssh-client iproute2 parallel
  systemd shellcheck docker-compose
  fonts-noto-cjk clang paps enscript ghostscript
  # The Windows cross-build (scripts/test_windows.sh) and Wine to run its tests.
  g++-mingw-w64-x86-64-posix wine wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js (with npm) serves the test peers from the npm registry. Debian's npm
# conflicts with the nodejs build some images ship, so only install when absent.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

# One fetch of the package lists, then one install of everything missing.
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "[setup] all packages present"
fi

# The C grammar of tree-sitter comes from the npm registry into the build tree
# (checksum-verified); the build compiles its generated parser.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/fetch_tree_sitter_c.sh" "${VESKO_BUILD_DIR:-$root/build}/_deps/tree-sitter-c"
