#!/usr/bin/env bash
# Measures `process` over a 1,000,000-row log: the first run (reads the file
# and stores the result in the cache) and the second (served from the cache),
# wall time and peak memory of each. Both write the metadata document, which
# is checked to be the same. The log is a 12-column CSV table (the fastest
# reader) or an NMEA 0183 log of the same values (RMC, VHW, HDT, MWV and XDR
# sentences per row, what an instrument system records).
# Usage: bench/process_cache.sh [rows] [csv|nmea]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/wakelore-cli}"
rows="${1:-1000000}"
kind="${2:-csv}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ "$kind" = csv ]; then
python3 "$root/bench/gen_sailing_csv.py" "$rows" > "$work/log.csv"
else
python3 - "$rows" > "$work/log.csv" <<'PY'
import sys, math, functools
n = int(sys.argv[1])
out = sys.stdout
def line(body):
    c = functools.reduce(lambda x, y: x ^ ord(y), body, 0)
    out.write("$%s*%02X\r\n" % (body, c))
def dm(v, w):
    d = int(abs(v)); return "%0*d%07.4f" % (w, d, (abs(v) - d) * 60)
for i in range(n):
    s = 8 * 3600 + i * 0.1  # 10 Hz from 2024-06-14 08:00 UTC, past midnight for big runs
    day, sod = divmod(s, 86400)
    hh, rem = divmod(sod, 3600); mm, ss = divmod(rem, 60)
    t = "%02d%02d%05.2f" % (hh, mm, ss)
    a = i / 5000.0
    lat, lon = 50.7 + 0.01 * math.sin(a), -1.3 + 0.01 * math.cos(a)
    cog = (215 + 10 * a) % 360
    line("GPRMC,%s,A,%s,N,%s,W,%.2f,%.1f,%02d0624,,," % (t, dm(lat, 2), dm(lon, 3), 6 + math.sin(a), cog, 14 + day))
    line("IIVHW,,T,,M,%.2f,N,," % (5.8 + math.sin(a)))
    line("IIHDT,%.1f,T" % ((210 + 10 * a) % 360))
    line("IIMWV,%.1f,R,%.2f,N,A" % (35 + 5 * math.sin(a), 14 + math.cos(a)))
    line("IIXDR,A,%.1f,D,ROLL" % (15 * math.sin(a)))
PY
fi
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
python3 - "$work/m1.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
print("table: %d segment(s), %d rows" % (len(m["segments"]), sum(s.get("records", 0) for s in m["segments"])))
PY
awk -v a="$(cat "$work/first.secs")" -v b="$(cat "$work/cached.secs")" 'BEGIN { printf "cached run %.1fx faster\n", a / b }'
