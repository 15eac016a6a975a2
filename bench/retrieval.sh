#!/usr/bin/env bash
# Retrieval beside its references, in one run:
#   - embeddings-index search over 50000 x 512 unit vectors, top 10, against
#     numpy float32 `E @ q` + argpartition on OpenBLAS, single-threaded (query embedding
#     excluded on both sides);
#   - tokenise + hash over the first 64 MiB of /usr/include's headers against
#     `xxhsum -H3` over the same file (the hashing ceiling: one pass, no tokens);
#   - the index build over /usr/include with pool sizes 1, 2, 4 and 8.
#   bench/retrieval.sh [build dir] [build file limit]
set -euo pipefail
build=${1:-build}
limit=${2:-1000}
py=/usr/bin/python3
"$py" -c 'import numpy' 2>/dev/null || { echo "[bench] numpy is missing (scripts/setup.sh installs python3-numpy)"; exit 1; }
command -v xxhsum >/dev/null || { echo "[bench] xxhsum is missing (scripts/setup.sh installs xxhash)"; exit 1; }
work=$(mktemp -d /var/tmp/vesko-retrieval-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== vector search, 50000 x 512, top 10 (best of 20)"
ours=$("$build/bench/bench_retrieval" search 50000 512 20 2>/dev/null)
ref=$(OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 "$py" - <<'PY'
import time
import numpy as np
rng = np.random.default_rng(42)
N, D = 50000, 512
E = rng.standard_normal((N, D), dtype=np.float32)
E /= np.linalg.norm(E, axis=1, keepdims=True)
q = rng.standard_normal(D, dtype=np.float32)
q /= np.linalg.norm(q)
best = 1e9
for _ in range(20):
    t = time.perf_counter()
    s = E @ q
    top = np.argpartition(-s, 10)[:10]
    top = top[np.argsort(-s[top])]
    best = min(best, time.perf_counter() - t)
print("numpy %.3f ns/entry" % (best * 1e9 / N))
PY
)
echo "$ours"; echo "$ref"
index=$(awk '$1 == "search_index" { print $2 }' <<<"$ours")
flat=$(awk '$1 == "search_flat" { print $2 }' <<<"$ours")
np=$(awk '$1 == "numpy" { print $2 }' <<<"$ref")
awk -v a="$index" -v b="$flat" -v n="$np" 'BEGIN { printf "ratio index/numpy %.2f, flat/numpy %.2f (below 1: faster)\n", a / n, b / n }'

echo "== tokenise + hash, 64 MiB of headers (best of 3)"
find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c 67108864 >"$work/corpus.txt" || true
bytes=$(stat -c %s "$work/corpus.txt")
ours=$("$build/bench/bench_retrieval" hash "$work/corpus.txt" 2>/dev/null)
xxhsum -H3 "$work/corpus.txt" >/dev/null 2>&1  # page cache
best=""
for r in 1 2 3; do
  s=$(date +%s.%N); xxhsum -H3 "$work/corpus.txt" >/dev/null 2>&1; e=$(date +%s.%N)
  best=$(awk -v s="$s" -v e="$e" -v b="$best" 'BEGIN { d = e - s; if (b == "" || d < b) print d; else print b }')
done
echo "$ours"
awk -v n="$bytes" -v t="$best" 'BEGIN { printf "xxhsum_H3 %.1f MB/s (process start and file read included)\n", n / 1e6 / t }'
tok=$(awk '$1 == "tokenise_hash" { print $2 }' <<<"$ours")
awk -v a="$tok" -v n="$bytes" -v t="$best" 'BEGIN { printf "ratio tokenise_hash/xxhsum %.2f\n", a / (n / 1e6 / t) }'

echo "== index build over /usr/include, file limit $limit"
"$build/bench/bench_retrieval" build /usr/include "$limit" 2>/dev/null

echo "== parallel_for alone (2000 bodies of ~100 us): the parallelism the machine offers now"
"$build/bench/bench_retrieval" pool 2>/dev/null
