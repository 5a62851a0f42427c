#!/usr/bin/env bash
# The HTML report of a large log: a generated 1,000,000-row log (12 columns,
# 50 Hz, one segment) converted to HTML and to CSV, timed in pairs with
# farm-bench; prints the report's size. Targets: under 5 MB, under 2 s.
# Usage: bench/html_report.sh [rows] [runs]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/build/release/wakelore-cli}"
rows="${1:-1000000}"
runs="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$rows" > "$work/log.csv" <<'PY'
import sys, math
n = int(sys.argv[1])
out = sys.stdout
out.write("Utc,Lat,Lon,SOG,COG,BoatSpeed,Heading,AWA,AWS,TWA,TWS,Heel\n")
t0 = 1718352000
for i in range(n):
    a = i / 5000.0
    out.write("%.2f,%.6f,%.6f,%.2f,%.1f,%.2f,%.1f,%.1f,%.2f,%.1f,%.2f,%.1f\n" % (
        t0 + i * 0.02, 50.7 + 0.01 * math.sin(a), -1.3 + 0.01 * math.cos(a), 6 + math.sin(a), (215 + 10 * a) % 360,
        5.8 + math.sin(a), (210 + 10 * a) % 360, 35 + 5 * math.sin(a), 14 + math.cos(a), 42 + 3 * math.sin(a),
        12 + math.cos(a), 15 * math.sin(a)))
PY
"$cli" convert -o "$work/report.html" "$work/log.csv" | grep -E "^Wrote"
echo "input: $(stat -c %s "$work/log.csv") bytes; report: $(stat -c %s "$work/report.html") bytes"
farm-bench -n "$runs" --timeout 600 --vs "$cli convert -o $work/log.out.csv $work/log.csv" -- \
  "$cli" convert -o "$work/report.html" "$work/log.csv"
