#!/usr/bin/env bash
# Runs the search-tool benchmark on a large real tree: the Linux sources of
# Debian's linux-source package, unpacked once into /var/tmp/vesko-bench
# when the package is installed; /usr/include otherwise.
#   bench/search_tools.sh [build dir]
set -euo pipefail
build=${1:-build}
dest=/var/tmp/vesko-bench
if [ -z "${VESKO_BENCH_TREE:-}" ]; then
  tarball=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort -V | tail -1 || true)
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
for tool in rg fdfind fzf; do
  command -v "$tool" >/dev/null || { echo "[bench] $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
# Warm the page cache so every program reads the same cached tree.
rg --no-ignore -c zzzz_warm_up "$VESKO_BENCH_TREE" >/dev/null || true
exec "$build/bench/bench_search_tools"
