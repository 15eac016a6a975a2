#!/usr/bin/env bash
# The DAG scheduler beside Python's graphlib + ThreadPoolExecutor of the same
# width, at 1,024 and 10,000 no-op nodes; each row holds both sides' best of
# rounds that alternate between them, and their ratio (vesko / python).
#   bench/dag_scheduler.sh [build dir] [workers=8] [rounds=5]
set -euo pipefail
build=${1:-build}
workers=${2:-8}
rounds=${3:-5}
command -v python3 >/dev/null || { echo "[bench] python3 is missing"; exit 1; }
for nodes in 1024 10000; do
  echo "== $nodes nodes"
  "$build/bench/bench_dag_scheduler" "$workers" "$rounds" "$nodes"
  echo
done
