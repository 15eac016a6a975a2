#!/usr/bin/env bash
# The REPL's memory over a long sitting: the real vesko binary in --repl mode,
# its prompts written into standard input one line per turn, against the
# scripted model server answering every prompt with one short line. The
# resident set size (VmRSS) is read at the idle prompt and after 200 and 600
# turns (VESKO_BENCH_POINTS sets other points), each time once the turn's
# summary line has been printed; the time of the first and of the last 100
# turns shows whether turns get slower. Without an OTLP endpoint the REPL
# keeps no finished spans or telemetry events, and the CLI run store keeps
# only its newest ended runs, so what still grows is the conversation itself.
#   bench/repl_memory.sh [build dir] [vesko binary]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
vesko=$(realpath "${2:-$build/vesko}")
read -r -a checkpoints <<<"${VESKO_BENCH_POINTS:-200 600}"
turns=${checkpoints[-1]}
work=$(mktemp -d)
server_pid=
repl_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$repl_pid" ] && kill "$repl_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/script.json" <<'EOF'
{"repeat": true, "replies": [{"text": "Noted. That is one more line in a long conversation about nothing much."}]}
EOF
"$build/tests/support/scripted_model_server" --script "$work/script.json" --port-file "$work/port" --ignore-stdin >/dev/null &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

mkdir -p "$work/home" "$work/project"
mkfifo "$work/in"
(cd "$work/project" && exec env -i PATH="$PATH" HOME="$work/home" VESKO_TRACE_OFF=1 VESKO_DUMP_OFF=1 \
  ANTHROPIC_API_KEY=sk-test ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_MODEL=scripted-model \
  "$vesko" --repl <"$work/in" >"$work/out" 2>"$work/err") &
repl_pid=$!
exec 3>"$work/in"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$repl_pid/status"; }
done_turns() { grep -c 'done .* tool call(s)' "$work/err" || true; }
# Waits (at most two minutes) until `$1` turns have printed their summary.
wait_turns() {
  local deadline=$((SECONDS + 120))
  while [ "$(done_turns)" -lt "$1" ]; do
    kill -0 "$repl_pid" 2>/dev/null || { echo "[bench] vesko ended early:"; tail -5 "$work/err"; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "[bench] turn $1 did not finish"; tail -5 "$work/err"; exit 1; }
    sleep 0.02
  done
}
now_ms() { date +%s%3N; }

for _ in $(seq 200); do grep -q 'interactive REPL' "$work/err" 2>/dev/null && break; sleep 0.05; done
sleep 1
kill -0 "$repl_pid" 2>/dev/null || { echo "[bench] vesko did not start:"; tail -5 "$work/err"; exit 1; }
printf "%-14s %10s\n" "point" "VmRSS MB"
awk -v kb="$(rss_kb)" 'BEGIN { printf "%-14s %10.1f\n", "idle", kb / 1024 }'

first_ms=0
last_ms=0
turn=0
for stop in "${checkpoints[@]}"; do
  while [ "$turn" -lt "$stop" ]; do
    turn=$((turn + 1))
    [ "$turn" -eq 1 ] && start=$(now_ms)
    [ "$turn" -eq $((turns - 99)) ] && start_last=$(now_ms)
    echo "line $turn: please remember that item $turn is a small thing" >&3
    wait_turns "$turn"
    [ "$turn" -eq 100 ] && first_ms=$(($(now_ms) - start))
    [ "$turn" -eq "$turns" ] && last_ms=$(($(now_ms) - start_last))
  done
  sleep 0.5
  awk -v kb="$(rss_kb)" -v n="$stop" 'BEGIN { printf "%-14s %10.1f\n", "after " n, kb / 1024 }'
done
echo "first 100 turns: ${first_ms} ms; last 100 turns: ${last_ms} ms"
echo "/exit" >&3
exec 3>&-
wait "$repl_pid" 2>/dev/null || true
repl_pid=
