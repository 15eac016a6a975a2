#!/usr/bin/env bash
# The DAG scheduler beside Python's graphlib + ThreadPoolExecutor of the same
# width, at 1,024 and 10,000 no-op nodes, with 1 and 8 workers (or the given
# count); each row holds both sides' best of rounds that alternate between
# them, and their ratio (vesko / python).
#   bench/dag_scheduler.sh [build dir] [workers="1 8"] [rounds=5]
set -euo pipefail
build=${1:-build}
workers=${2:-"1 8"}
rounds=${3:-5}
command -v python3 >/dev/null || { echo "[bench] python3 is missing"; exit 1; }
for w in $workers; do
  for nodes in 1024 10000; do
    echo "== $nodes nodes, $w workers"
    "$build/bench/bench_dag_scheduler" "$w" "$rounds" "$nodes"
    echo
  done
done
