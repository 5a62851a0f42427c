#!/usr/bin/env bash
# FIT -> CSV of a generated activity, side by side with gpsbabel's FIT reader
# writing its own CSV (Debian gpsbabel). Usage: bench/fit_convert.sh [records] [runs]
# WAKELORE_CLI selects the program (default build/release/wakelore-cli).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${WAKELORE_CLI:-$root/build/release/wakelore-cli}"
records="${1:-1000000}"
runs="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_fit.py" "$work/act.fit" "$records"
echo "FIT: $records records, $(( $(stat -c %s "$work/act.fit") / 1000000 )) MB"

# Both must read every record before the timing means anything.
"$cli" convert -o "$work/ours.csv" "$work/act.fit" >/dev/null
gpsbabel -t -i garmin_fit -f "$work/act.fit" -o unicsv,utc=0 -F "$work/theirs.csv"
ours=$(( $(wc -l < "$work/ours.csv") - 1 )); theirs=$(( $(wc -l < "$work/theirs.csv") - 1 ))
[ "$ours" -eq "$records" ] && [ "$theirs" -eq "$records" ] || { echo "error: rows $ours / $theirs for $records" >&2; exit 1; }

python3 "$root/bench/pairs.py" -n "$runs" \
  --vs "gpsbabel -t -i garmin_fit -f $work/act.fit -o unicsv,utc=0 -F $work/theirs.csv" \
  -- "$cli" convert -o "$work/ours.csv" "$work/act.fit"
