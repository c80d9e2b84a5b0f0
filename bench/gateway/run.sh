#!/usr/bin/env bash
# TCP relay throughput through the gateway and over plain loopback sockets, side by side in one run.
# Needs root (network namespaces, TUN).
# Usage: bench/gateway/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ninja -C "$build" bench_gateway >/dev/null
"$build/bench/gateway/bench_gateway" "${@:2}"
