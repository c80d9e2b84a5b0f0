#!/usr/bin/env bash
# Discovery frames per hello round (hellos plus relays) for chains and grids, from the in-process
# simulation. Usage: bench/discovery/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [ROUNDS]}" && pwd)
ninja -C "$build" bench_discovery_air >/dev/null
exec "$build/bench/discovery/bench_discovery_air" "${2:-10}"
