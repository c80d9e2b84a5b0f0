#!/usr/bin/env bash
# Memory and CPU of one node: idle with two peers, then with 16 SOCKS5 clients (needs root).
#   bench/footprint/run.sh BUILD_DIR [IDLE_SECONDS]
set -euo pipefail
KESTLE_BUILD=$(cd "${1:-build}" && pwd) PYTHONDONTWRITEBYTECODE=1 exec python3 "$(dirname "$0")/footprint.py" "${2:-600}"
