#!/usr/bin/env bash
# Relay throughput on loopback through our SOCKS5 server and through microsocks, side by side.
# Usage: bench/socks/run.sh BUILD_DIR [MiB per transfer]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
ninja -C "$build" bench_socks_relay >/dev/null
command -v microsocks >/dev/null || { echo "microsocks is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
exec "$build/bench/socks/bench_socks_relay" "${2:-1024}"
