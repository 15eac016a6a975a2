#!/usr/bin/env bash
# Builds the font parser's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, every finding fatal) and runs it for a bounded
# time, seeded with the real fonts and truncated copies of them.
#   scripts/fuzz_truetype.sh [seconds] [work dir]
set -euo pipefail
seconds=${1:-60}
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ge 2 ]; then
  work=$2
else
  work=$(mktemp -d /var/tmp/vesko-fuzz.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
command -v clang++ >/dev/null || { echo "[fuzz] clang++ is missing (scripts/setup.sh installs clang)"; exit 1; }
mkdir -p "$work/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$root/src" "$root/tests/documents/fuzz/truetype_fuzzer.cpp" "$root/src/documents/truetype_font.cpp" \
  "$root/src/os/posix/environment.cpp" "$root/src/os/posix/files.cpp" -o "$work/truetype_fuzzer"

# Seeds: small heads of the real fonts (directory and first tables) and the
# edit-script form, which starts from the whole font.
for f in /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/wqy/wqy-microhei.ttc; do
  [ -f "$f" ] || { echo "[fuzz] $f is missing (scripts/setup.sh installs the fonts)"; exit 1; }
  b=$(basename "$f")
  head -c 1024 "$f" >"$work/corpus/$b.1k"
  head -c 8192 "$f" >"$work/corpus/$b.8k"
done
printf '\x00\x00\x00\x00\x00' >"$work/corpus/dejavu-whole"
printf '\x03\x00\x00\x00\x00' >"$work/corpus/wqy-whole"
printf '\x00\x00\x00\x10\x00\x00\x00\x00\x04\x00' >"$work/corpus/dejavu-numtables"

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$work/truetype_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus" 2>"$work/fuzz.log" || { tail -60 "$work/fuzz.log"; exit 1; }
grep -E "stat::number_of_executed_units|cov:" "$work/fuzz.log" | tail -2
echo "[fuzz] truetype_fuzzer: ${seconds}s without a finding"
