#!/usr/bin/env bash
# Writes src/app/hot_text.ld, the list of the program's functions that its
# common runs execute, for the linker to place side by side (see
# src/app/CMakeLists.txt). The kernel maps a program's code in blocks of up to
# 64 KiB around each page it first touches, so functions a run executes that
# lie scattered through 20 MB of code each bring a block of their own into
# memory. Placed together, they fill a few hundred contiguous pages.
#
# The runs, each under callgrind (which names every function executed):
# --version, --help, a one-shot run whose model reads a file, runs a command
# and answers, a REPL of a few such turns and the one-shot run on --engine
# standard, all against the scripted model server, in that order: each run's
# functions follow those of the runs before it. A function missing from the
# list only lies where the linker would put it anyway, so the list needs
# regenerating only when start-up or a turn's code moves a lot:
#   bash scripts/hot_text.sh [build dir]
# The build dir needs build/vesko and the scripted model server.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(cd "${1:-$root/build}" && pwd)
vesko="$build/vesko"
command -v valgrind >/dev/null || { echo "hot_text: valgrind is needed" >&2; exit 1; }
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${HOT_TEXT_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/script.json" <<'EOF'
{"repeat": true, "replies": [
  {"content": [{"type": "tool_use", "id": "t1", "name": "read_file", "input": {"path": "notes.txt"}}]},
  {"content": [{"type": "tool_use", "id": "t2", "name": "bash", "input": {"command": "echo hi"}}]},
  {"text": "Done: the notes say hello."}
]}
EOF
"$build/tests/support/scripted_model_server" --script "$work/script.json" --port-file "$work/port" \
  --record "$work/requests.jsonl" --ignore-stdin >/dev/null &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
mkdir -p "$work/home" "$work/project"
echo hello >"$work/project/notes.txt"

n=0
profile() {
  n=$((n + 1))
  (cd "$work/project" && env -i PATH="$PATH" HOME="$work/home" VESKO_TRACE_OFF=1 VESKO_DUMP_OFF=1 \
    ANTHROPIC_API_KEY=sk-test ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_MODEL=scripted-model \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/run.$n" "$vesko" "$@" \
    <"${stdin:-/dev/null}" >/dev/null 2>&1) || true
}
profile --version
profile --help
profile --run-mode everything "read the notes"
printf 'first\nsecond\nthird\n/exit\n' >"$work/repl.in"
stdin="$work/repl.in" profile --run-mode everything --repl
profile --run-mode everything --engine standard "read the notes"

# Every function of the program that ran, as the input section
# -ffunction-sections gives it: the functions of the first run (--version)
# first, hottest first, then those each later run adds, so that a short run
# touches a short stretch and the engine's store (RocksDB) comes last. Names come from the program's own symbol table,
# so a function callgrind saw through another object (libc, libcurl) never
# enters the list.
nm --defined-only "$vesko" | awk '$2 ~ /^[tTwW]$/ { print $3 }' | sort -u >"$work/symbols"
for i in $(seq "$n"); do
  callgrind_annotate --threshold=100 --inclusive=no "$work/run.$i" 2>/dev/null |
    awk -v prog="[$vesko]" '$NF == prog { gsub(",", "", $1); print $1, $(NF-1) }' |
    sed -E 's/ [^ ]*:([^: ]+)$/ \1/; s/'"'"'[0-9]+$//' |
    awk '{ cost[$2] += $1 } END { for (f in cost) print cost[f], f }' |
    sort -k1,1nr -k2,2 | awk '{ print $2 }'
done | awk '!seen[$0]++' >"$work/ran"
# The two one-shot runs and the REPL each ask the model three times or more;
# fewer requests mean a run failed and its functions are missing.
requests=$(wc -l <"$work/requests.jsonl" 2>/dev/null || echo 0)
[ "$requests" -ge 8 ] || { echo "hot_text: the runs made $requests model requests, not 8 or more" >&2; exit 1; }

# Where each function lies: the program linked again with a map (the same
# link gives the same layout), read for the input section that holds each
# address. Most hold one function (.text.<name>, or the section of the name
# it is an alias of); the libraries linked from Debian's archives keep one
# .text per object, which is then placed whole (archive:member).
link=$(ninja -C "$build" -t commands vesko | tail -n 1)
(cd "$build" && eval "${link/ -o vesko / -o $work/vesko -Wl,-Map=$work/vesko.map }")
cmp -s "$work/vesko" "$vesko" || { echo "hot_text: $vesko is not the link of the build; build it first" >&2; exit 1; }
python3 - "$work/ran" "$work/vesko" "$work/vesko.map" >"$work/hot" <<'PY'
import bisect, re, subprocess, sys
ran_file, exe, map_file = sys.argv[1:]
where = {}
for line in subprocess.run(["nm", "--defined-only", exe], capture_output=True, text=True).stdout.splitlines():
    p = line.split()
    if len(p) == 3 and p[1] in "tTwW":
        where.setdefault(p[2], []).append(int(p[0], 16))
sections = []  # (start, end, section name, input file)
pending = None
for line in open(map_file, errors="replace"):
    m = re.match(r"^ (\.text\S*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*))?$", line)
    if m:
        pending = None
        if m.group(2):
            a, size = int(m.group(2), 16), int(m.group(3), 16)
            if size: sections.append((a, a + size, m.group(1), m.group(4)))
        else:
            pending = m.group(1)
        continue
    if pending:
        m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            a, size = int(m.group(1), 16), int(m.group(2), 16)
            if size: sections.append((a, a + size, pending, m.group(3)))
        pending = None
sections.sort()
starts = [s[0] for s in sections]
seen = set()
for name in open(ran_file).read().split():
    for a in where.get(name, []):
        i = bisect.bisect_right(starts, a) - 1
        if i < 0 or a >= sections[i][1]: continue
        _, _, sec, source = sections[i]
        if sec == ".text":
            # A whole object only for a name defined once: a name local to
            # many objects (__tcf_0, a static initialiser's helper) would
            # bring in every one of them.
            if len(where[name]) > 1: continue
            m = re.match(r"^.*/(lib[^/]+\.a)\((.+)\)$", source)
            if not m: continue  # an object of the program's own, built without sections
            spec = "*%s:%s(.text)" % (m.group(1), m.group(2))
        elif sec.startswith(".text."):
            spec = "*(%s)" % sec
        else:
            continue
        if spec not in seen:
            seen.add(spec)
            print(spec)
PY
count=$(wc -l <"$work/hot")
[ "$count" -gt 100 ] || { echo "hot_text: only $count functions found; is $vesko built with symbols?" >&2; exit 1; }

out="$root/src/app/hot_text.ld"
{
  echo "/* The program's functions that --version, --help, one-shot and REPL runs"
  echo "   execute, which its link places first in .text (src/app/CMakeLists.txt)."
  echo "   Written by scripts/hot_text.sh; regenerate it rather than edit it. */"
  cat "$work/hot"
} >"$out.tmp"
mv "$out.tmp" "$out"
echo "hot_text: $count functions written to $out"
