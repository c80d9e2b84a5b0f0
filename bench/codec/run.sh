#!/usr/bin/env bash
# Compress + fragment + reassemble of typical packets, and the codec alone (Google Benchmark).
# Usage: bench/codec/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ninja -C "$build" bench_codec >/dev/null
"$build/bench/codec/bench_codec" --benchmark_min_time=0.3 "${@:2}"
