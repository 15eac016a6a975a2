#!/usr/bin/env bash
# Runs the grep cases of the search-tool benchmark beside ripgrep on a large
# tree in three states of the machine: idle; beside 2 x nproc busy loops;
# beside a mixed load of memory, page-cache and process-start heavy jobs
# (compressors of random data, writers and readers of large scratch files,
# processes that each fault in 512 MB, and loops that start short
# processes). Each state runs ours on all threads and on one thread. The
# loads are started and stopped here and bounded in time.
#   bench/grep_load.sh [build dir] [rounds]
# The tree: VESKO_BENCH_TREE, else three copies of /usr/include in
# /var/tmp/vesko-grep-tree (made once, about 1 GB).
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
bound=${VESKO_LOAD_SECONDS:-300}  # no load outlives this
if [ -z "${VESKO_BENCH_TREE:-}" ]; then
  tree=/var/tmp/vesko-grep-tree
  if [ ! -d "$tree/c3" ]; then
    echo "[bench] copying /usr/include three times into $tree"
    rm -rf "$tree"
    for i in 1 2 3; do mkdir -p "$tree/c$i" && cp -a /usr/include "$tree/c$i/include"; done
  fi
  export VESKO_BENCH_TREE=$tree
fi
scratch=$(mktemp -d /var/tmp/vesko-grep-load.XXXXXX)
pids=()
stop_load() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_load; rm -rf "$scratch"' EXIT
# Starts a job in its own process group, so that stopping it stops its children.
start() { setsid timeout "$bound" "$@" & pids+=($!); }

run() {
  echo "== $1"
  rg --no-ignore -c zzzz_warm_up "$VESKO_BENCH_TREE" >/dev/null || true
  "$build/bench/bench_search_tools" --grep-only --rounds "$rounds" | grep -v '^check'
  "$build/bench/bench_search_tools" --grep-only --rounds "$rounds" --one-thread | grep -v '^check'
}

run "idle"

n=$(nproc)
for _ in $(seq $((2 * n))); do start sh -c 'while :; do :; done'; done
sleep 1
run "beside $((2 * n)) busy loops"
stop_load

half=$(( n / 2 > 0 ? n / 2 : 1 ))
for _ in $(seq "$half"); do start sh -c 'gzip -9 </dev/urandom >/dev/null'; done
for i in 1 2; do
  start sh -c "while :; do head -c 400M /dev/urandom >'$scratch/w$i'; cat '$scratch/w$i' >/dev/null; rm -f '$scratch/w$i'; done"
done
for _ in 1 2; do
  start python3 -c 'import time
while True:
    b = bytearray(512 << 20)
    for i in range(0, len(b), 4096): b[i] = 1
    del b
    time.sleep(0.1)'
done
for _ in 1 2; do start sh -c 'while :; do sh -c "ls /usr/bin >/dev/null"; done'; done
sleep 2
run "beside a mixed load ($half compressors, 2 file churners, 2 x 512 MB touchers, 2 process loops)"
stop_load
