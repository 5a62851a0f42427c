#!/usr/bin/env bash
# Converts a generated Expedition log to CSV and reports the time, rows per
# second and peak memory. Usage: bench/expedition_convert.sh [rows] [layout]
# layout: "tuples" (sparse id/value records, default) or "table" (one column
# per channel). The log has 30 channels and a GPS time column, so the GPS
# time correction runs too. WAKELORE_CLI selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/wakelore-cli}"
rows="${1:-1000000}"
layout="${2:-tuples}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/log.csv"

awk -v rows="$rows" -v layout="$layout" 'BEGIN {
  n = split("BSP,AWA,AWS,TWA,TWS,TWD,Leeway,Set,Drift,HDG,Heel,Trim,Rudder,Lat,Lon,COG,SOG,Depth,Baro,AirTemp,SeaTemp,Volts,Forestay,RunnerS,RunnerP,TmToGun,DistToLn,Mk Lat,Mk Lon,GPS time", name, ",")
  names = "Boat,Utc"; ids = "boat,0"
  for (k = 1; k <= n; k++) { names = names "," name[k]; ids = ids "," k }
  if (layout == "tuples") { print "!" names; print "!" ids; print "!v11.16.1" }
  else { print "!" names; print "!v11.15.0" }
  srand(7)
  day0 = 45413.4
  for (i = 0; i < rows; i++) {
    day = day0 + i / 86400.0
    line = sprintf("0,%.6f", day)
    for (k = 1; k <= n; k++) {
      if (name[k] == "Lat") v = sprintf("%.7f", 50.5 + i * 1e-6)
      else if (name[k] == "Lon") v = sprintf("%.7f", -1.2 - i * 1e-6)
      else if (name[k] == "GPS time") v = sprintf("%.6f", day + 1.2 / 86400.0)
      else v = sprintf("%.2f", 10 * rand())
      if (layout == "tuples") line = line "," k "," v; else line = line "," v
    }
    print line
  }
}' > "$log"
echo "generated $rows-row $layout log: $(du -h "$log" | cut -f1)"

source "$root/bench/timed_convert.sh"
timed_convert "$log" "$work/out.csv"
out=$(( $(wc -l < "$work/out.csv") - 1 ))
if [ "$out" -ne "$rows" ]; then echo "error: $out rows written for $rows" >&2; cat "$work/messages.txt" >&2; exit 1; fi
grep -q "Applying GPS time correction" "$work/messages.txt" || { echo "error: GPS time correction not applied" >&2; exit 1; }
awk -v n="$rows" -v t="$elapsed" -v peak="$peak" -v layout="$layout" 'BEGIN {
  printf "expedition convert (%s): %d rows in %.3f s = %.0f rows/s, peak memory %s\n", layout, n, t, n / t, peak }'
