#!/usr/bin/env bash
# Converts a generated Expedition log with apparent wind, boat speed, heading,
# course, heel, rudder and positions, so that most calculated metrics run
# (speed over ground and log from the track, magnetic variation, course
# reference, true wind, wind direction, VMG, leeward rudder and heel,
# absolute angles). Reports time, rows per second and peak
# memory. Usage: bench/bench_calculated.sh [rows]; WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/wakelore-cli}"
rows="${1:-1000000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/log.csv"

awk -v rows="$rows" 'BEGIN {
  print "!Boat,Utc,BSP,AWA,AWS,HDG,COG,Heel,Rudder,Lat,Lon"
  print "!v11.15.0"
  srand(11)
  day0 = 45444.4; lat = 50.5; lon = -1.2
  for (i = 0; i < rows; i++) {
    tack = (int(i / 600) % 2) ? -1 : 1
    hdg = (tack > 0) ? 45 : 315
    lat += 0.0000010; lon += tack * 0.0000012
    printf "0,%.6f,%.2f,%.1f,%.2f,%.1f,%.1f,%.1f,%.1f,%.7f,%.7f\n", day0 + i / 86400.0, 6 + rand(),
      tack * (30 + 4 * rand()), 14 + 2 * rand(), hdg + 3 * rand(), hdg + 4 * rand(),
      tack * (18 + 4 * rand()), tack * (2 + rand()), lat, lon
  }
}' > "$log"
echo "generated $rows-row log: $(du -h "$log" | cut -f1)"

source "$root/bench/timed_convert.sh"
timed_convert "$log" "$work/out.csv"
calculated=$(grep -c "^Adding calculated" "$work/messages.txt" || true)
if [ "$calculated" -lt 10 ]; then echo "error: only $calculated calculated metrics" >&2; cat "$work/messages.txt" >&2; exit 1; fi
out=$(( $(wc -l < "$work/out.csv") - 1 ))
awk -v n="$rows" -v out="$out" -v c="$calculated" -v t="$elapsed" -v peak="$peak" 'BEGIN {
  printf "calculated metrics convert: %d rows (%d written, %d calculated columns) in %.3f s = %.0f rows/s, peak memory %s\n", n, out, c, t, n / t, peak }'
