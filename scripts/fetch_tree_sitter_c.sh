#!/usr/bin/env bash
# Fetches the C grammar of tree-sitter (the npm package tree-sitter-c, pinned
# to the version whose generated parser the Debian runtime loads) into
# <dest>/src, once. The package's checksum is verified before anything of it
# is unpacked; a mismatch fails and leaves nothing behind.
#   fetch_tree_sitter_c.sh <dest>
set -euo pipefail
dest="${1:?usage: fetch_tree_sitter_c.sh <dest>}"
version="0.23.6"
sha256="88175d4425037ec0026233a44f82064a676573b1fd748fc709ae607332151243"
if [ -f "$dest/src/parser.c" ] && [ -f "$dest/VERSION" ] && [ "$(cat "$dest/VERSION")" = "$version" ]; then
  exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "fetch_tree_sitter_c: npm is not installed" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "tree-sitter-c@$version" >/dev/null)
tarball="$work/tree-sitter-c-$version.tgz"
[ -f "$tarball" ] || { echo "fetch_tree_sitter_c: npm pack gave no tarball" >&2; exit 1; }
actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
if [ "$actual" != "$sha256" ]; then
  echo "fetch_tree_sitter_c: checksum mismatch for tree-sitter-c@$version ($actual)" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work" package/src package/LICENSE
rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
mv "$work/package/src" "$dest.tmp/src"
mv "$work/package/LICENSE" "$dest.tmp/LICENSE"
echo "$version" > "$dest.tmp/VERSION"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
