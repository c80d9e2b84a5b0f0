#!/usr/bin/env bash
# The fault soak (soak.py): 30 minutes by default, SOAK_MINUTES and the fault settings from the
# environment. Not part of `make bench` (it is long); needs root.
set -euo pipefail
KESTLE_BUILD=$(cd "${1:-build}" && pwd) PYTHONDONTWRITEBYTECODE=1 exec python3 "$(dirname "$0")/soak.py"
