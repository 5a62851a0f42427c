#!/usr/bin/env bash
# Reads a generated Bravo log (30 channels at 10 Hz) and writes it back as a
# Bravo log and as binary columns; reports time, rows per second and peak
# memory of each run. Usage: bench/bravo_convert.sh [rows]. WAKELORE_CLI
# selects the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/wakelore-cli}"
rows="${1:-1000000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/log.txt"

awk -v rows="$rows" 'BEGIN {
  dash = "#"; for (k = 0; k < 60; k++) dash = dash "-"
  printf "%s\r\n#-- File created 14/05/2023 at 10:00:00\r\n%s\r\n", dash, dash
  n = split("Lat,Lon,BS,Hdg,AWA,AWS,TWA,TWS,TWD,Lwy,Heel,Trim,Rudder,SOG,COG,Frsy,TargetBs,TargetTwa,TargetVmg,VMG,Ch21,Ch22,Ch23,Ch24,Ch25,Ch26,Ch27,Ch28", name, ",")
  header = "jjlDATE\tjjlTIME"; for (k = 1; k <= n; k++) header = header "\t" name[k]
  printf "%s\r\n", header
  srand(7)
  for (i = 0; i < rows; i++) {
    s = 36000 + i / 10.0
    t = int(s / 3600) * 10000 + int(s % 3600 / 60) * 100 + (s % 60)
    line = sprintf("20230514\t%.3f", t)
    for (k = 1; k <= n; k++) {
      if (name[k] == "Lat") v = sprintf("%.7f", 5030 + i * 1e-5)
      else if (name[k] == "Lon") v = sprintf("%.7f", -130 - i * 1e-5)
      else v = sprintf("%.2f", 10 * rand())
      line = line "\t" v
    }
    printf "%s\r\n", line
  }
}' > "$log"
echo "generated $rows-row Bravo log: $(du -h "$log" | cut -f1)"
source "$root/bench/timed_convert.sh"
report() {  # report NAME: the figures of the last timed_convert
  awk -v n="$rows" -v t="$elapsed" -v peak="$peak" -v name="$1" 'BEGIN {
    printf "%s: %d rows in %.3f s = %.0f rows/s, peak memory %s\n", name, n, t, n / t, peak }'
}
timed_convert "$log" "$work/out.txt" --outFormat bravo
report "bravo -> bravo"
written=$(( $(wc -l < "$work/out.txt") - 4 ))
[ "$written" -eq "$rows" ] || { echo "error: $written rows written for $rows" >&2; exit 1; }
timed_convert "$log" "$work/bc" --outFormat bincols
report "bravo -> bincols"
[ "$(stat -c %s "$work/bc/Lat.dat")" -eq $(( 4 + 8 * rows )) ] || { echo "error: Lat.dat has the wrong size" >&2; exit 1; }
