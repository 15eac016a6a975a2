#!/usr/bin/env bash
# Runs the grep cases of the search-tool benchmark beside ripgrep on a large
# tree in three states of the machine: idle; beside 2 x nproc busy loops;
# beside a mixed load of memory, page-cache and process-start heavy jobs
# (compressors of random data, writers and readers of large scratch files,
# processes that each fault in 512 MB, and loops that start short
# processes). Each state runs ours on all threads and on one thread, in
# process (bench_search_tools) and through the whole program: the real vesko
# binary answering a one-shot prompt for which the scripted model calls grep
# once, beside one rg process doing the same search (both checked to find
# the same lines first), and ours on all threads beside ours on one thread.
# The loads are started and stopped here and bounded in time.
#   bench/grep_load.sh [build dir] [rounds]
# The tree: VESKO_BENCH_TREE, else three copies of /usr/include in
# /var/tmp/vesko-grep-tree (made once, about 1 GB).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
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

# The whole program: `vesko "find it"` in the tree, the scripted model asking
# for one grep without result caps, against `rg` with the flags that give the
# same lines; then vesko on all threads against vesko on one thread. Pairs
# run interleaved (ABAB, the first of each pair alternating); each row gives
# both medians (wall and CPU of the whole process) and the median and range
# of the per-pair ratios.
program_grep() {
  BUILD="$build" TREE="$VESKO_BENCH_TREE" ROUNDS="$rounds" SCRATCH="$scratch" python3 - <<'PY'
import json, os, statistics, subprocess, sys, time
build, tree, rounds, scratch = os.environ["BUILD"], os.environ["TREE"], int(os.environ["ROUNDS"]), os.environ["SCRATCH"]
vesko = os.path.join(build, "vesko")
cases = [("literal EXPORT_SYMBOL_GPL", "EXPORT_SYMBOL_GPL", False, False),
         ("folded mutex_lock", "mutex_lock", False, True)]
home = os.path.join(scratch, "home")
os.makedirs(home, exist_ok=True)

def start_server(script, record):
    port_file = os.path.join(scratch, "port")
    if os.path.exists(port_file): os.remove(port_file)
    with open(os.path.join(scratch, "script.json"), "w") as f: json.dump(script, f)
    server = subprocess.Popen([os.path.join(build, "tests/support/scripted_model_server"), "--script",
                               os.path.join(scratch, "script.json"), "--port-file", port_file, "--record", record,
                               "--ignore-stdin"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(port_file) and os.path.getsize(port_file) > 0: break
        time.sleep(0.05)
    return server, open(port_file).read().strip()

def run(argv, env):
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                         env=env, cwd=tree)
    _, status, ru = os.wait4(p.pid, 0)
    return time.monotonic() - start, ru.ru_utime + ru.ru_stime

def row(label, a, b, a_name, b_name):
    run(*a); run(*b)  # warm-up
    pairs = []
    for r in range(rounds):
        if r % 2 == 0:
            x = run(*a); y = run(*b)
        else:
            y = run(*b); x = run(*a)
        pairs.append((x, y))
    med = statistics.median
    for what, i in (("wall", 0), ("cpu", 1)):
        ratios = [x[i] / y[i] for x, y in pairs if y[i] > 0]
        print(f"  {label:<34} {what:<4} {a_name} {med(x[i] for x, _ in pairs)*1000:8.1f} ms  "
              f"{b_name} {med(y[i] for _, y in pairs)*1000:8.1f} ms  ratio {med(ratios):.2f} "
              f"({min(ratios):.2f}-{max(ratios):.2f})")
    sys.stdout.flush()

for label, pattern, regex, fold in cases:
    record = os.path.join(scratch, "record.jsonl")
    if os.path.exists(record): os.remove(record)
    call = {"content": [{"type": "tool_use", "id": "g1", "name": "grep",
                         "input": {"pattern": pattern, "isRegex": regex, "ignoreCase": fold, "maxResults": 0,
                                   "maxFileBytes": 0, "maxCharsPerLine": 0}}]}
    server, port = start_server({"repeat": True, "replies": [call, {"text": "done"}]}, record)
    try:
        env = {"PATH": os.environ["PATH"], "HOME": home, "VESKO_TRACE_OFF": "1", "VESKO_DUMP_OFF": "1",
               "ANTHROPIC_API_KEY": "sk-test", "ANTHROPIC_BASE_URL": "http://127.0.0.1:" + port,
               "ANTHROPIC_MODEL": "scripted-model", "VESKO_TOOLS": "grep"}
        one = dict(env, VESKO_SEARCH_THREADS="1")
        ours = [vesko, "--no-auto-session", "--run-mode", "readonly", "--max-turns", "3", "find it"]
        rg = ["rg", "--no-ignore", "--no-heading", "--no-messages", "-n", "-E", "none"] + \
             ([] if regex else ["-F"]) + (["-i"] if fold else []) + ["-e", pattern, "."]
        # Both find the same lines: the tool result the model received, and rg's.
        subprocess.run(ours, env=env, cwd=tree, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(record) as f:
            requests = [json.loads(line) for line in f]
        result = json.loads(requests[1]["body"])["messages"][-1]["content"][0]["content"]
        if isinstance(result, list): result = "".join(b.get("text", "") for b in result)
        peer = subprocess.run(rg, cwd=tree, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace").stdout
        norm = lambda lines: sorted(l[2:] if l.startswith("./") else l for l in lines if l)
        got = norm(result.splitlines())
        want = norm(peer.splitlines())
        if not want and result.startswith("(no matches"): got = []
        print(f"  check {label:<28} {'results equal' if got == want else 'DIFFERENT'} ({len(want)} lines)")
        if got != want:
            extra = sorted(set(got) - set(want))[:3]
            missing = sorted(set(want) - set(got))[:3]
            print(f"    only ours: {extra}\n    only rg: {missing}")
        row("program grep " + label, (ours, env), (rg, dict(env)), "vesko", "rg")
        row("program grep " + label + " -j1", (ours, one), (rg[:1] + ["-j1"] + rg[1:], dict(env)), "vesko", "rg -j1")
        row("program grep " + label + " threads", (ours, env), (ours, one), "all", "one")
    finally:
        server.terminate(); server.wait()
PY
}

run() {
  echo "== $1"
  rg --no-ignore -c zzzz_warm_up "$VESKO_BENCH_TREE" >/dev/null || true
  "$build/bench/bench_search_tools" --grep-only --rounds "$rounds" | grep -v '^check'
  "$build/bench/bench_search_tools" --grep-only --rounds "$rounds" --one-thread | grep -v '^check'
  echo "  through the program:"
  program_grep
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
