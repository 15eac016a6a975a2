#!/usr/bin/env bash
# The cost of checking one long shell command through the real program: the
# scripted model sends one bash call carrying a 100 KB compound command of
# read-only segments (ending in one that writes, so readonly mode refuses it
# and nothing runs), and the CPU time (user + system, getrusage through
# bash's `time`) of the whole vesko process is set beside the same run with
# the reference command: one quoted argument of the same length, also ending
# in the write. The difference is what the long compound costs the check.
#   bench/perm_eval_program.sh [build dir] [rounds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-7}
work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
server_pid=

make_script() {  # $1 read_only|argument, $2 output file
    python3 - "$1" "$2" <<'EOF'
import json, sys
kind, out = sys.argv[1], sys.argv[2]
size = 100 << 10
if kind == "read_only":
    segs = [" && cat src/main.c", " | grep -n x", " && head -n 3 src/lib/util.c", " ; wc -l README.md"]
    cmd, i = "ls src", 0
    while len(cmd) < size:
        cmd += segs[i % 4]; i += 1
else:
    cmd = "echo '"
    while len(cmd) < size:
        cmd += "lorem ipsum dolor sit amet "
    cmd += "' > /dev/null"
cmd += " ; touch written"
step = {"content": [{"type": "tool_use", "id": "t1", "name": "bash", "input": {"command": cmd}}]}
json.dump({"replies": [step, {"text": "done"}]}, open(out, "w"))
EOF
}

# CPU ms of one vesko run against the script $1.
run_once() {
    rm -f "$work/port"
    "$build/tests/support/scripted_model_server" --script "$1" --port-file "$work/port" --ignore-stdin >/dev/null &
    server_pid=$!
    for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
    local port
    port=$(cat "$work/port")
    local TIMEFORMAT='%3U %3S'
    local t
    t=$( { time (cd "$work/tree" && HOME="$work/home" VESKO_TRACE_OFF=1 VESKO_DUMP_OFF=1 ANTHROPIC_API_KEY=sk-test \
        ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_MODEL=scripted-model VESKO_TOOLS=bash \
        "$build/vesko" --no-auto-session --run-mode readonly --max-turns 3 "check" >/dev/null 2>&1 || true) ; } 2>&1 )
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "$t" | awk '{ printf "%.1f\n", ($1 + $2) * 1000 }'
}

mkdir -p "$work/home" "$work/tree/src/lib"
touch "$work/tree/src/main.c" "$work/tree/src/lib/util.c" "$work/tree/README.md"
make_script read_only "$work/read_only.json"
make_script argument "$work/argument.json"
best() { sort -n | head -1; }
ro=(); ref=()
for _ in $(seq "$rounds"); do
    ro+=("$(run_once "$work/read_only.json")")
    ref+=("$(run_once "$work/argument.json")")
done
ro_best=$(printf '%s\n' "${ro[@]}" | best)
ref_best=$(printf '%s\n' "${ref[@]}" | best)
echo "vesko CPU ms, 100 KB read-only compound: best $ro_best (all: ${ro[*]})"
echo "vesko CPU ms, reference (one quoted argument, same length): best $ref_best (all: ${ref[*]})"
awk -v a="$ro_best" -v b="$ref_best" 'BEGIN { printf "difference: %.1f ms\n", a - b }'
