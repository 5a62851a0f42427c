#!/usr/bin/env bash
# Times `process` over a 1,000,000-row CSV log twice: reading it alone, and
# reading it and adding three element-wise formula columns. The difference is
# the formulas' cost; values per second = rows x formulas / difference. Both
# runs write the metadata; the second must record the formulas' origins.
# Usage: bench/formula.sh [rows]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/wakelore-cli}"
rows="${1:-1000000}"
runs=3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/gen_sailing_csv.py" "$rows" > "$work/log.csv"
echo "generated $rows rows ($(du -h "$work/log.csv" | cut -f1))"
formulas=3
cat > "$work/read.json" <<JSON
{"source": {"files": [{"path": "$work/log.csv"}]}}
JSON
cat > "$work/formula.json" <<JSON
{"source": {"files": [{"path": "$work/log.csv"}]}, "steps": [
  {"calculateColumn": {"outputMetricName": "VMG", "type": "formula", "formula": ["*", "BoatSpeed", ["cos", "TWA"]]}},
  {"calculateColumn": {"outputMetricName": "SpeedRatio", "type": "formula", "formula": ["/", "BoatSpeed", ["max", "SOG", 0.1]]}},
  {"calculateColumn": {"outputMetricName": "Gust", "type": "formula", "formula": ["-", ["*", "TWS", 1.1], ["+", "AWS", 0.5]]}}
]}
JSON
"$cli" version > /dev/null

best() {  # label instructions: the fastest of $runs runs, in seconds
  local b=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$cli" process -i "$2" -m "$work/$1.meta.json" > "$work/$1.out"
    end=$(date +%s.%N)
    b=$(awk -v s="$start" -v e="$end" -v b="$b" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; print b }')
  done
  echo "$b"
}
read_s=$(best read "$work/read.json")
formula_s=$(best formula "$work/formula.json")
grep -q '"VMG": {"formula"' "$work/formula.meta.json" || { echo "error: the formula run recorded no VMG origin" >&2; exit 1; }
awk -v r="$read_s" -v f="$formula_s" -v n="$rows" -v k="$formulas" 'BEGIN {
  printf "read only      %.3f s (best of '"$runs"')\n", r
  printf "with formulas  %.3f s (%d formula columns)\n", f, k
  d = f - r
  if (d <= 0) { print "formulas: below the noise of the whole run"; exit }
  printf "formulas: %.3f s, %.1f million values/s\n", d, n * k / d / 1e6 }'
