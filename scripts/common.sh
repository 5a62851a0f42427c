# Shared by the launchers: install what is missing, then configure and build a preset.
# Usage: source scripts/common.sh; ensure_built <preset> [targets...]
WAKELORE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

ensure_deps() {
  "$WAKELORE_ROOT/scripts/install-deps" "$@"
}

ensure_built() {
  local preset="$1"; shift
  local dir="$WAKELORE_ROOT/build/$preset"
  if [ ! -f "$dir/build.ninja" ]; then
    (cd "$WAKELORE_ROOT" && cmake --preset "$preset" "${CONFIGURE_ARGS[@]}" >&2)
  fi
  # ninja rebuilds only what changed; the build information target refreshes the revision.
  cmake --build "$dir" -- -j"$(nproc)" "$@" >&2
}

# Builds in a build folder, showing how far the build has got on standard
# error: one line that updates itself on a terminal, a line per tenth of the
# work otherwise. The compiler's own output is kept in <build dir>/build.log
# and what is not a progress line is shown when the build fails.
# Usage: build_with_progress <label> <build dir> [cmake --build arguments...]
build_with_progress() {
  local label="$1" dir="$2"; shift 2
  local log="$dir/build.log" status=0 tty=0
  [ -t 2 ] && tty=1
  echo "Building $label (a first build takes a few minutes)" >&2
  cmake --build "$dir" "$@" 2>&1 | awk -v label="$label" -v tty="$tty" -v logfile="$log" '
    BEGIN { shown = -10 }
    { print > logfile }
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), step, "/")
      done = step[1] + 0; total = step[2] + 0
      if (total == 0) next
      pct = int(done * 100 / total)
      if (tty) { printf "\r%s: %d%% (%d/%d)", label, pct, done, total > "/dev/stderr" }
      else if (pct >= shown + 10 || done == total) {
        printf "%s: %d%% (%d/%d)\n", label, pct, done, total > "/dev/stderr"; shown = pct - pct % 10
      }
      fflush("/dev/stderr")
    }
    END { if (tty && total) printf "\n" > "/dev/stderr" }' && status=0 || status=$?
  if [ "$status" -ne 0 ]; then
    grep -v '^\[[0-9]*/[0-9]*\] ' "$log" >&2 || true
    echo "Building $label failed" >&2
  fi
  return "$status"
}
