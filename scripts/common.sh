# Shared by the launchers: install what is missing, then configure and build a preset.
# Usage: source scripts/common.sh; ensure_built <preset> [targets...]
WAKELORE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

ensure_deps() {
  "$WAKELORE_ROOT/scripts/install-deps"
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
