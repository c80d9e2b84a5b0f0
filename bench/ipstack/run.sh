#!/usr/bin/env bash
# TCP throughput each way over IPv4 and IPv6, dial and UDP round-trip latency of the userspace stack,
# against the kernel through a TUN in a private network namespace. Needs root.
# Usage: bench/ipstack/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ninja -C "$build" bench_ipstack >/dev/null
"$build/bench/ipstack/bench_ipstack" "${@:2}"
