#!/usr/bin/env bash
# The control service's owner check per connection, beside a whole request (Google Benchmark).
# Usage: bench/control/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ninja -C "$build" bench_control >/dev/null
"$build/bench/control/bench_control" --benchmark_min_time=0.5 "${@:2}"
