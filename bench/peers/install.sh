#!/usr/bin/env bash
# Installs the Node.js peers of the benchmarks (Polars and DuckDB from the npm
# registry) into a scratch folder outside the repository, once; prints the
# folder's node_modules path. WAKELORE_PEERS_DIR chooses the folder.
set -euo pipefail
dir="${WAKELORE_PEERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/wakelore-bench-peers}"
mkdir -p "$dir"
if [ ! -f "$dir/.installed-1" ]; then
  # npm drops Polars' optional native binary silently on Node 20: it is named explicitly.
  (cd "$dir" && npm install --no-audit --no-fund --silent \
    nodejs-polars@0.25.2 nodejs-polars-linux-x64-gnu@0.25.2 @duckdb/node-api@1.5.6-r.1 >&2)
  touch "$dir/.installed-1"
fi
echo "$dir/node_modules"
