#!/usr/bin/env bash
# nibwork-hotkey: per-event cost of the keyboard watcher and the cost of a reload (Google Benchmark).
# Usage: bench/hotkey/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ninja -C "$build" bench_hotkey >/dev/null
"$build/bench/hotkey/bench_hotkey" --benchmark_min_time=0.3 "${@:2}"
