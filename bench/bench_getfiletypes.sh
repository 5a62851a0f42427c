#!/usr/bin/env bash
# Measures `getFileTypes` over 10,000 small files of mixed types: files per
# second and peak memory. Usage: bench/bench_getfiletypes.sh [count]
# WAKELORE_CLI selects the program (default: the ./wakelore-cli launcher).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/wakelore-cli}"
count="${1:-10000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One template per kind of content; each is written to count/kinds files at
# once with tee, so generating 10,000 files takes a few processes, not 10,000.
tpl="$work/templates"
mkdir -p "$tpl" "$work/files"
: > "$tpl/empty"
head -n 40 "$root/examples/sample.nmea" > "$tpl/nmea"
gzip -c "$tpl/nmea" > "$tpl/nmea.gz"
{
  echo "Time,Lat,Lon,SOG,COG"
  for s in 0 1 2 3 4 5 6 7 8 9; do echo "2024-06-14T10:15:0${s}Z,50.78,-1.35,6.${s},215"; done
} > "$tpl/csv"
cat > "$tpl/gpx" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="bench" xmlns="http://www.topografix.com/GPX/1/1">
<trk><trkseg><trkpt lat="50.78" lon="-1.35"><time>2024-06-14T10:15:00Z</time></trkpt></trkseg></trk>
</gpx>
XML
echo '{"boat": "bench", "points": [1, 2, 3]}' > "$tpl/json"
head -c 512 /dev/urandom > "$tpl/bin"
printf 'plain words without any known layout\nsecond line\n' > "$tpl/txt"

kinds=(empty nmea nmea.gz csv gpx json bin txt)
per=$(( (count + ${#kinds[@]} - 1) / ${#kinds[@]} ))
n=0
for kind in "${kinds[@]}"; do
  names=()
  for ((i = 0; i < per && n < count; i++, n++)); do names+=("$work/files/f$(printf %05d "$n").$kind"); done
  [ ${#names[@]} -gt 0 ] && tee "${names[@]}" < "$tpl/$kind" > /dev/null
done
echo "generated $n files in $work/files ($(du -sh "$work/files" | cut -f1))"

# xargs splits the list into batches when it exceeds the argument-size limit.
run() { cd "$work/files" && printf '%s\0' f* | xargs -0 "$cli" getFileTypes > "$work/out.txt"; }
"$cli" version > /dev/null  # builds the program first when the launcher needs to
start=$(date +%s.%N)
if [ -x /usr/bin/time ]; then
  /usr/bin/time -v bash -c "$(declare -f run); work='$work' cli='$cli' run" 2> "$work/time.txt"
  peak=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2 " KB"}' "$work/time.txt")
else
  time run
  peak="unknown (/usr/bin/time not installed)"
fi
end=$(date +%s.%N)

lines=$(wc -l < "$work/out.txt")
if [ "$lines" -ne "$n" ]; then echo "error: $lines result lines for $n files" >&2; exit 1; fi
echo "types found:"; sort "$work/out.txt" | uniq -c | sort -rn
awk -v n="$n" -v s="$start" -v e="$end" -v peak="$peak" 'BEGIN {
  t = e - s; printf "getFileTypes: %d files in %.3f s = %.0f files/s, peak memory %s\n", n, t, n / t, peak }'
