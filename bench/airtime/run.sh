#!/usr/bin/env bash
# Air time of bulk, interactive and small-fetch traffic between two simulated nodes (needs root).
set -euo pipefail
KESTLE_BUILD=$(cd "${1:-build}" && pwd) PYTHONDONTWRITEBYTECODE=1 exec python3 "$(dirname "$0")/airtime.py"
