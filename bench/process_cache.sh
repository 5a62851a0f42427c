#!/usr/bin/env bash
# Measures `process` over a 1,000,000-row, 12-column CSV log: the first run
# (reads the file and stores the result in the cache) and the second (served
# from the cache), wall time and peak memory of each. Both write the metadata
# document, which is checked to be the same.
# Usage: bench/process_cache.sh [rows]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/wakelore-cli}"
rows="${1:-1000000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/gen_sailing_csv.py" "$rows" > "$work/log.csv"
echo "generated $rows rows ($(du -h "$work/log.csv" | cut -f1))"
printf '{"source": {"files": [{"path": "%s"}]}}' "$work/log.csv" > "$work/in.json"
"$cli" version > /dev/null

measure() {  # label metadata-file
  local start end peak
  start=$(date +%s.%N)
  /usr/bin/time -v "$cli" process -i "$work/in.json" -m "$2" --cacheDir "$work/cache" > "$work/$1.out" 2> "$work/$1.time"
  end=$(date +%s.%N)
  peak=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/$1.time")
  awk -v l="$1" -v s="$start" -v e="$end" -v p="$peak" 'BEGIN { printf "%-7s %.3f s, peak memory %.0f MB\n", l, e - s, p / 1024 }'
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" > "$work/$1.secs"
}
measure first "$work/m1.json"
grep -q "STORE\[File\]: PUT" "$work/first.out" || { echo "error: the first run stored nothing" >&2; exit 1; }
measure cached "$work/m2.json"
grep -q "GET\[File\]: HIT" "$work/cached.out" || { echo "error: the second run was not served from the cache" >&2; exit 1; }
cmp -s "$work/m1.json" "$work/m2.json" || { echo "error: the cached run's metadata differs" >&2; exit 1; }
echo "cache: $(du -h "$work/cache" | tail -1 | cut -f1)"
awk -v a="$(cat "$work/first.secs")" -v b="$(cat "$work/cached.secs")" 'BEGIN { printf "cached run %.1fx faster\n", a / b }'
