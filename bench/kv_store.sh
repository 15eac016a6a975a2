#!/usr/bin/env bash
# The key-value store beside RocksDB's db_bench (package rocksdb-tools), one
# run, same workload and options: 16-byte keys, 100-byte values compressing
# to half, zstd, the write-ahead log on without sync, one thread; random
# unique puts, random gets, and seeks reading 100 entries (a namespace scan here).
# Then the resume cost of key-value checkpoints at 100, 1000 and 10000 steps.
#   bench/kv_store.sh [build dir] [entries]
set -euo pipefail
build=${1:-build}
n=${2:-200000}
command -v db_bench >/dev/null || { echo "[bench] db_bench is missing (scripts/setup.sh installs rocksdb-tools)"; exit 1; }
work=$(mktemp -d /var/tmp/vesko-kv-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The machine is shared: three alternating rounds, the best of each kept.
rounds=${VESKO_BENCH_ROUNDS:-3}
for r in $(seq "$rounds"); do
  rm -rf "$work/db_bench" "$work/store"
  db_bench --db="$work/db_bench" --num="$n" --key_size=16 --value_size=100 --compression_ratio=0.5 \
    --compression_type=zstd --threads=1 --sync=false --disable_wal=false --seek_nexts=99 \
    --benchmarks=filluniquerandom,readrandom,seekrandom 2>/dev/null >>"$work/ref.txt"
  "$build/bench/bench_kv_store" "$work/store" "$n" >>"$work/ours.txt"
done

best() { awk -v name="$1" '$1 == name && (min == "" || $3 < min) { min = $3 } END { print min }' "$2"; }
printf "%-12s %14s %14s %8s   (best of %s rounds)\n" "workload" "store us/op" "db_bench us/op" "ratio" "$rounds"
for pair in fillrandom:filluniquerandom readrandom:readrandom scan100:seekrandom; do
  ours=$(best "${pair%%:*}" "$work/ours.txt"); ref=$(best "${pair##*:}" "$work/ref.txt")
  awk -v w="${pair%%:*}" -v a="$ours" -v b="$ref" 'BEGIN { printf "%-12s %14s %14s %8.2f\n", w, a, b, a / b }'
done
echo
"$build/bench/bench_kv_store" --checkpoints "$work"
