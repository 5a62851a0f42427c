#!/usr/bin/env bash
# Vakaros log benchmark: generates a log of ROWS measurement rows (default
# 1,000,000) and times, with farm-bench, the reader alone (bench_vakaros, from
# a tree configured with -DWAKELORE_BUILD_BENCH=ON) and the whole convert to
# CSV, each as input MB per second of median wall time.
#   bench/vakaros.sh [rows]
# WAKELORE_BUILD selects the build tree (default build/release).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WAKELORE_BUILD:-$root/build/release}"
rows="${1:-1000000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/log.vkx"
python3 "$root/bench/gen_vakaros.py" "$log" "$rows"
size=$(stat -c %s "$log")
echo "Vakaros log: $rows rows, $size bytes"

rate() {  # label, farm-bench report file: MB/s from the median wall time
  awk -v l="$1" -v s="$size" '/^wall/ { m = $3 + 0; if (m > 0) printf "%s: median wall %.3f s = %.0f MB/s\n", l, m, s / 1e6 / m }' "$2"
}

if [ -x "$build/bench/bench_vakaros" ]; then
  WAKELORE_VAKAROS_FILE="$log" WAKELORE_VAKAROS_ROWS="$rows" "$build/bench/bench_vakaros"
  WAKELORE_VAKAROS_FILE="$log" WAKELORE_VAKAROS_ROWS="$rows" \
    farm-bench -n 5 -- "$build/bench/bench_vakaros" --benchmark_min_time=0 | tee "$work/kernel.txt"
else
  echo "bench_vakaros not built (configure with -DWAKELORE_BUILD_BENCH=ON); reader alone skipped"
fi
"$build/wakelore-cli" convert "$log" -o "$work/out.csv" > "$work/messages.txt"
out=$(( $(wc -l < "$work/out.csv") - 1 ))
echo "convert wrote $out rows"
farm-bench -n 5 --timeout 600 -- "$build/wakelore-cli" convert "$log" -o "$work/out.csv" | tee "$work/convert.txt"
rate "wakelore-cli convert Vakaros -> CSV" "$work/convert.txt"
