#!/usr/bin/env bash
# NMEA 2000 decoding throughput: a generated voyage-recorder file and a canboat
# raw log of about MB megabytes each, converted to CSV.
# Usage: bench/n2k_convert.sh [MB] [runs]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/build/release/wakelore-cli}"
mb="${1:-100}"
runs="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_n2k.py" ydvr "$work/00010001.DAT" "$mb"
python3 "$root/bench/gen_n2k.py" raw "$work/log.raw" "$mb"
for f in "$work/00010001.DAT" "$work/log.raw"; do
  # The conversion must give a table before its timing means anything.
  "$cli" convert -o "$work/out.csv" "$f" >/dev/null
  rows=$(( $(wc -l < "$work/out.csv") - 1 ))
  [ "$rows" -gt 0 ] || { echo "error: no rows from $f" >&2; exit 1; }
  echo "$(basename "$f"): $(stat -c %s "$f") bytes, $rows rows, CSV $(stat -c %s "$work/out.csv") bytes"
  python3 "$root/bench/pairs.py" -n "$runs" -- "$cli" convert -o "$work/out.csv" "$f"
done
