#!/usr/bin/env bash
# Vakaros log benchmark: generates a log of ROWS measurement rows (default
# 1,000,000) and times, with bench/pairs.py, the reader alone (bench_vakaros, from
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
stamps=$(python3 "$root/bench/gen_vakaros.py" "$log" "$rows")
size=$(stat -c %s "$log")
echo "Vakaros log: $rows rows at $stamps time stamps, $size bytes"

rate() {  # label, pairs.py report file: MB/s from the median wall time
  awk -v l="$1" -v s="$size" '/^A wall s/ { m = $5 + 0; if (m > 0) printf "%s: median wall %.3f s = %.0f MB/s\n", l, m, s / 1e6 / m }' "$2"
}

# The heading check reads the magnetic model; the kernel does not run beside the program's data.
export WMM_FILE="${WMM_FILE:-$root/model_data/WMM.COF}"
if [ -x "$build/bench/bench_vakaros" ]; then
  # Google Benchmark's own figure (five reads in one process; bytes_per_second is per CPU second).
  WAKELORE_VAKAROS_FILE="$log" WAKELORE_VAKAROS_ROWS="$stamps" "$build/bench/bench_vakaros" 2>/dev/null | grep BM_
  # The whole process of five reads from outside.
  WAKELORE_VAKAROS_FILE="$log" WAKELORE_VAKAROS_ROWS="$stamps" \
    python3 "$root/bench/pairs.py" -n 5 -- "$build/bench/bench_vakaros" | tee "$work/kernel.txt"
else
  echo "bench_vakaros not built (configure with -DWAKELORE_BUILD_BENCH=ON); reader alone skipped"
fi
"$build/wakelore-cli" convert "$log" -o "$work/out.csv" > "$work/messages.txt"
out=$(( $(wc -l < "$work/out.csv") - 1 ))
echo "convert wrote $out rows"
python3 "$root/bench/pairs.py" -n 5 -- "$build/wakelore-cli" convert "$log" -o "$work/out.csv" | tee "$work/convert.txt"
rate "wakelore-cli convert Vakaros -> CSV" "$work/convert.txt"
