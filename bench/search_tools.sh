#!/usr/bin/env bash
# Runs the search-tool benchmark on a large real tree: the Linux sources of
# Debian's linux-source-6.1 package (installed here when missing, then
# unpacked once into /var/tmp/vesko-bench), beside ripgrep, fd and fzf.
# It checks that the results are the peers', then times ours and the peers
# interleaved, on all cores and then on one thread.
#   bench/search_tools.sh [build dir] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-7}
dest=/var/tmp/vesko-bench
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "[bench] installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
      { as_root apt-get update -qq && as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
  fi
}
install_missing ripgrep fd-find fzf
if [ -z "${VESKO_BENCH_TREE:-}" ]; then
  install_missing linux-source-6.1
  tarball=$(ls /usr/src/linux-source-6.1.tar.xz 2>/dev/null || true)
  if [ -n "$tarball" ] && [ ! -d "$dest/linux" ]; then
    echo "[bench] unpacking $tarball once into $dest/linux"
    mkdir -p "$dest"
    tar -xJf "$tarball" -C "$dest"
    mv "$dest/$(basename "$tarball" .tar.xz)" "$dest/linux"
  fi
  # Debian's packaging adds "/*" and "!/debian/" to the top-level .gitignore,
  # which would hide the whole tree from the file index; drop those two lines
  # so the index sees the sources as their developers do.
  if [ -f "$dest/linux/.gitignore" ]; then sed -i '/^\/\*$/d; /^!\/debian\/$/d' "$dest/linux/.gitignore"; fi
  if [ -d "$dest/linux" ]; then export VESKO_BENCH_TREE="$dest/linux"; else export VESKO_BENCH_TREE=/usr/include; fi
fi
# Warm the page cache so every program reads the same cached tree.
rg --no-ignore -c zzzz_warm_up "$VESKO_BENCH_TREE" >/dev/null || true
"$build/bench/bench_search_tools" --rounds "$rounds"
"$build/bench/bench_search_tools" --rounds "$rounds" --one-thread
