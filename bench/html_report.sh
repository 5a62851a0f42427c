#!/usr/bin/env bash
# The HTML report of a large log: a generated 1,000,000-row log (12 columns,
# 50 Hz, one segment) converted to HTML and to CSV, timed in pairs
# (bench/pairs.py); prints the report's size. Targets: under 5 MB, under 2 s.
# Usage: bench/html_report.sh [rows] [runs]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/build/release/wakelore-cli}"
rows="${1:-1000000}"
runs="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_sailing_csv.py" "$rows" > "$work/log.csv"
"$cli" convert -o "$work/report.html" "$work/log.csv" | grep -E "^Wrote"
echo "input: $(stat -c %s "$work/log.csv") bytes; report: $(stat -c %s "$work/report.html") bytes"
python3 "$root/bench/pairs.py" -n "$runs" --vs "$cli convert -o $work/log.out.csv $work/log.csv" -- \
  "$cli" convert -o "$work/report.html" "$work/log.csv"
