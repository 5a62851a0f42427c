#!/usr/bin/env bash
# twdDetect against convert of the same track: a generated 8-hour 1 Hz log of
# a boat beating and running in a northerly (a tack or gybe every five
# minutes), timed in pairs with bench/pairs.py. The target is twdDetect at most
# three times the convert.
# Usage: bench/twd_detect.sh [hours] [runs]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/build/release/wakelore-cli}"
hours="${1:-8}"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$hours" > "$work/track.csv" <<'PY'
import math, sys
n = int(float(sys.argv[1]) * 3600)
lat, lon, t0 = 50.0, -1.0, 1718352000
print("SecondsSince1970,Lat,Lon,SOG,COG")
for i in range(n):
    leg, into = divmod(i, 300)
    upwind = (leg // 6) % 2 == 0              # six legs beating, six running
    a, b = (45, 315) if upwind else (135, 225)
    frm, to = (a, b) if leg % 2 else (b, a)
    cog = to if into >= 15 else frm + ((to - frm + 180) % 360 - 180) * into / 15
    cog %= 360
    sog = 6.0 if upwind else 8.0
    print("%d,%.7f,%.7f,%.2f,%.1f" % (t0 + i, lat, lon, sog, cog))
    d = sog * 1852 / 3600
    lat += d * math.cos(math.radians(cog)) / 111120
    lon += d * math.sin(math.radians(cog)) / (111120 * math.cos(math.radians(lat)))
PY
echo "track: $(($(wc -l < "$work/track.csv") - 1)) rows, $(stat -c %s "$work/track.csv") bytes"
mkdir -p "$work/out"
"$cli" twdDetect -o "$work/out" --twdMode TargetTWA --initialTwd 0 "$work/track.csv" | grep -E "Found|target TWA|coverage"
python3 "$root/bench/pairs.py" -n "$runs" --vs "$cli convert -o $work/converted.csv $work/track.csv" -- \
  "$cli" twdDetect -o "$work/out" --twdMode TargetTWA --initialTwd 0 "$work/track.csv"
