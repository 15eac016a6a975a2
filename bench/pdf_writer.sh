#!/usr/bin/env bash
# A 200-page Markdown text with Chinese and ASCII turned into PDF by vesko's
# writer (WenQuanYi Micro Hei embedded whole) and, in the same run, by two
# converters of the distribution: paps (Pango, sets the CJK text with the
# same font) + ps2pdf, and enscript + ps2pdf (Latin-1 only: the Chinese comes
# out as mojibake, so it is a speed reference, not a like-for-like output).
# Best wall time of VESKO_BENCH_ROUNDS rounds (3) each; size and page count
# from pdfinfo.
#   bench/pdf_writer.sh [build dir] [pages]
set -euo pipefail
build=${1:-build}
pages=${2:-200}
for p in paps enscript ps2pdf pdfinfo; do
  command -v "$p" >/dev/null || { echo "[bench] $p is missing (scripts/setup.sh installs paps, enscript, ghostscript, poppler-utils)"; exit 1; }
done
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$font" ] || { echo "[bench] $font is missing (fonts-wqy-microhei)"; exit 1; }
work=$(mktemp -d /var/tmp/vesko-pdf-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_pdf_writer" --make "$work/doc.md" "$pages"

now_ms() { date +%s%N | awk '{ printf "%.1f", $1 / 1e6 }'; }
rounds=${VESKO_BENCH_ROUNDS:-3}
best_of() {  # command...; prints the best wall time in ms
  local best=""
  for _ in $(seq "$rounds"); do
    local t0 t1; t0=$(now_ms); "$@" >/dev/null 2>&1; t1=$(now_ms)
    best=$(awk -v a="$best" -v b="$(awk -v x="$t0" -v y="$t1" 'BEGIN { print y - x }')" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$best"
}
report() {  # name ms pdf
  local size pg
  size=$(stat -c %s "$3"); pg=$(pdfinfo "$3" | awk '/^Pages:/ { print $2 }')
  printf "%-22s %10s ms %12s bytes %6s pages\n" "$1" "$2" "$size" "$pg"
}

ours=$(VESKO_PDF_FONT="$font" "$build/bench/bench_pdf_writer" "$work/doc.md" "$work/vesko.pdf" "$rounds" | awk '{ print $2 }')
paps_run() { paps --paper=letter --font="WenQuanYi Micro Hei 9" "$work/doc.md" >"$work/paps.ps" && ps2pdf "$work/paps.ps" "$work/paps.pdf"; }
enscript_run() { enscript -q -B -M Letter -f Courier9 -o "$work/enscript.ps" "$work/doc.md" && ps2pdf "$work/enscript.ps" "$work/enscript.pdf"; }
paps_ms=$(best_of paps_run)
enscript_ms=$(best_of enscript_run)

echo "input: $(wc -l <"$work/doc.md") Markdown lines, $(stat -c %s "$work/doc.md") bytes"
report "vesko (embedded CJK)" "$ours" "$work/vesko.pdf"
report "paps + ps2pdf" "$paps_ms" "$work/paps.pdf"
report "enscript + ps2pdf" "$enscript_ms" "$work/enscript.pdf"
