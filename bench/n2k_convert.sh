#!/usr/bin/env bash
# NMEA 2000 decoding throughput: a generated voyage-recorder file and a canboat
# raw log of about MB megabytes each. The reader alone (bench_n2k, from a tree
# configured with -DWAKELORE_BUILD_BENCH=ON: container, decoders and the
# accumulator up to the table) and the whole convert to CSV, each timed.
# Usage: bench/n2k_convert.sh [MB] [runs]; WAKELORE_BUILD selects the build
# tree (default build/release), WAKELORE_CLI the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WAKELORE_BUILD:-$root/build/release}"
cli="${WAKELORE_CLI:-$build/wakelore-cli}"
mb="${1:-100}"
runs="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_n2k.py" ydvr "$work/00010001.DAT" "$mb"
python3 "$root/bench/gen_n2k.py" raw "$work/log.raw" "$mb"
export WMM_FILE="${WMM_FILE:-$root/model_data/WMM.COF}"
if [ -x "$build/bench/bench_n2k" ]; then
  # Google Benchmark's figure: bytes_per_second is input per CPU second of the reader.
  WAKELORE_N2K_YDVR="$work/00010001.DAT" WAKELORE_N2K_RAW="$work/log.raw" "$build/bench/bench_n2k" 2>/dev/null | grep BM_
else
  echo "bench_n2k not built (configure with -DWAKELORE_BUILD_BENCH=ON); reader alone skipped"
fi
for f in "$work/00010001.DAT" "$work/log.raw"; do
  # The conversion must give a table before its timing means anything.
  "$cli" convert -o "$work/out.csv" "$f" >/dev/null
  rows=$(( $(wc -l < "$work/out.csv") - 1 ))
  [ "$rows" -gt 0 ] || { echo "error: no rows from $f" >&2; exit 1; }
  echo "$(basename "$f"): $(stat -c %s "$f") bytes, $rows rows, CSV $(stat -c %s "$work/out.csv") bytes"
  python3 "$root/bench/pairs.py" -n "$runs" -- "$cli" convert -o "$work/out.csv" "$f"
done
