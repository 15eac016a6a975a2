#!/usr/bin/env bash
# Whole-process costs of starting the real vesko binary, each beside its peer
# from the same interleaved run (A B A B ...), so a ratio holds while the
# machine's speed drifts:
#   --version                        beside  git --version (and the page faults of both)
#   one-shot "say hi"                beside  curl sending the same recorded request
#   one-shot --engine standard       beside  the classic one-shot
# against the scripted model server on loopback. Prints the median wall and
# CPU time of each side and the median and range of the per-pair ratios.
#   bench/startup_costs.sh [build dir] [vesko binary]   (VESKO_BENCH_RUNS, default 20)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
vesko=$(realpath "${2:-$build/vesko}")
runs=${VESKO_BENCH_RUNS:-20}
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo '{"repeat": true, "replies": [{"text": "hi"}]}' >"$work/script.json"
"$build/tests/support/scripted_model_server" --script "$work/script.json" --port-file "$work/port" \
  --record "$work/record.jsonl" --ignore-stdin >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
mkdir -p "$work/home" "$work/project"

VESKO="$vesko" WORK="$work" PORT="$port" RUNS="$runs" python3 - <<'EOF'
import json, os, statistics, subprocess, time

vesko, work, port, runs = os.environ["VESKO"], os.environ["WORK"], os.environ["PORT"], int(os.environ["RUNS"])
env = {"PATH": os.environ["PATH"], "HOME": work + "/home", "VESKO_TRACE_OFF": "1", "VESKO_DUMP_OFF": "1",
       "ANTHROPIC_API_KEY": "sk-test", "ANTHROPIC_BASE_URL": "http://127.0.0.1:" + port,
       "ANTHROPIC_MODEL": "scripted-model"}
project = work + "/project"

def run(argv):
    """One whole process: (wall s, cpu s, minor faults)."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(argv, stdout=null, stderr=null, stdin=subprocess.DEVNULL, env=env, cwd=project)
        _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: " + " ".join(argv))
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_minflt

# The request a one-shot run sends, recorded, for curl to send the same way.
run([vesko, "say hi"])
with open(work + "/record.jsonl") as f:
    request = json.loads(f.readline())
with open(work + "/body.json", "w") as f:
    f.write(request["body"])
curl = ["curl", "-s", "-o", "/dev/null", "-X", "POST", "--data-binary", "@" + work + "/body.json"]
for name, value in request["headers"]:
    if name.lower() not in ("host", "content-length", "user-agent", "accept", "accept-encoding"):
        curl += ["-H", name + ": " + value]
curl.append("http://127.0.0.1:" + port + request["path"])

def pair(label, a, b, a_name, b_name):
    run(a); run(b)  # warm-up
    rows = [(run(a), run(b)) for _ in range(runs)]
    med = statistics.median
    for what, i in (("wall", 0), ("cpu", 1)):
        ra = med(x[0][i] for x in rows) * 1000
        rb = med(x[1][i] for x in rows) * 1000
        ratios = [x[0][i] / x[1][i] for x in rows if x[1][i] > 0]
        print(f"{label:<22} {what:<4}  {a_name} {ra:7.1f} ms  {b_name} {rb:7.1f} ms  ratio {med(ratios):.2f}"
              f" ({min(ratios):.2f}-{max(ratios):.2f})")
    return rows

rows = pair("--version", [vesko, "--version"], ["git", "--version"], "vesko", "git")
print(f"{'--version':<22} minor page faults  vesko {statistics.median(x[0][2] for x in rows):.0f}"
      f"  git {statistics.median(x[1][2] for x in rows):.0f}")
pair("one-shot say hi", [vesko, "say hi"], curl, "vesko", "curl")
pair("--engine standard", [vesko, "--engine", "standard", "say hi"], [vesko, "say hi"], "standard", "classic")
EOF
