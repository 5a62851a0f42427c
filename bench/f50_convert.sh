#!/usr/bin/env bash
# SailGP F50 logs beside the generic CSV path: a generated layout-4 log of
# ROWS rows (default 1,000,000) at 10 Hz with 30 columns, and the same values
# under generic column names, each converted to CSV, timed in pairs
# (bench/pairs.py). The target is the same speed class as the generic path.
# Usage: bench/f50_convert.sh [rows] [runs]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/build/release/wakelore-cli}"
rows="${1:-1000000}"
runs="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 - "$rows" "$work" <<'PY'
import math, sys, datetime
n, work = int(sys.argv[1]), sys.argv[2]
f50 = ["DATETIME", "LATITUDE_GPS_unk", "LONGITUDE_GPS_unk", "GPS_COG_deg", "HEADING_deg", "BOAT_SPEED_km_h_1",
       "GPS_SOG_km_h_1", "TWS_SGP_km_h_1", "VMG_km_h_1", "TWA_SGP_deg", "TWD_SGP_deg", "AWA_SGP_deg", "PITCH_deg",
       "HEEL_deg", "LEEWAY_deg"] + ["CHANNEL_%d" % i for i in range(15)]
generic = ["Time", "Lat", "Lon", "COG", "Heading", "BoatSpeed", "SOG", "TWS", "VMG", "TWA", "TWD", "AWA", "Pitch",
           "Heel", "Leeway"] + ["CHANNEL_%d" % i for i in range(15)]
t0 = datetime.datetime(2023, 1, 14, 13, 0, 0)
with open(work + "/f50.csv", "w") as a, open(work + "/generic.csv", "w") as b:
    a.write(",".join(f50) + "\n")
    b.write(",".join(generic) + "\n")
    for i in range(n):
        x = i / 3000.0
        t = (t0 + datetime.timedelta(milliseconds=100 * i)).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
        vals = [-33.85 + 0.01 * math.sin(x), 151.21 + 0.01 * math.cos(x), (120 + 40 * x) % 360, (118 + 40 * x) % 360,
                55 + 5 * math.sin(x), 56 + 5 * math.sin(x), 28 + math.cos(x), 37 + math.sin(x), -45 + 3 * math.sin(x),
                75 + math.cos(x), -30 + math.sin(x), 2 * math.sin(x), 5 * math.cos(x), 3 * math.sin(x)]
        vals += [i % 97 + 0.5 * k for k in range(15)]
        row = t + "," + ",".join("%.4f" % v for v in vals) + "\n"
        a.write(row)
        b.write(row)
PY
for f in f50 generic; do
  "$cli" convert -o "$work/$f.out.csv" "$work/$f.csv" | grep -E "^(csv|Output)" | head -2
done
echo "input: $(stat -c %s "$work/f50.csv") bytes, $rows rows"
python3 "$root/bench/pairs.py" -n "$runs" --vs "$cli convert -o $work/generic.out.csv $work/generic.csv" -- \
  "$cli" convert -o "$work/f50.out.csv" "$work/f50.csv"
