# Sourced by the benchmark scripts: timed_convert LOG OUT [OPTION...] runs
# "$cli convert -o OUT LOG OPTION..." with its messages in "$work/messages.txt"
# and sets `elapsed` (seconds) and `peak` (peak memory, text).
timed_convert() {
  "$cli" version > /dev/null  # builds the program first when the launcher needs to
  local start end
  start=$(date +%s.%N)
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -v "$cli" convert -o "$2" "$1" "${@:3}" > "$work/messages.txt" 2> "$work/time.txt"
    peak=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2 " KB"}' "$work/time.txt")
  else
    "$cli" convert -o "$2" "$1" "${@:3}" > "$work/messages.txt"
    peak="unknown (/usr/bin/time not installed)"
  fi
  end=$(date +%s.%N)
  elapsed=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
}
