#!/usr/bin/env bash
# Runs every benchmark: each bench/<name>/run.sh is called with the build directory.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
for run in "$src"/bench/*/run.sh; do
  [ -x "$run" ] || continue
  echo "== $(basename "$(dirname "$run")")"
  "$run" "$build"
done
