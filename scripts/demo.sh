#!/usr/bin/env bash
# The demo: a simulated radio on a pseudo-terminal, listed and probed by the real driver.
set -euo pipefail
build=${1:-build}
sim="$build/tools/radiosim/radiosim"
kr="$build/cmd/kestle-radio/kestle-radio"
work=$(mktemp -d)
linkdir=/dev/serial/by-id
[ "$(id -u)" -eq 0 ] || linkdir="$work/by-id"   # /dev needs root; the link then lives here
"$sim" --radios 1 --link-dir "$linkdir" >"$work/sim.out" &
simpid=$!
trap 'kill $simpid 2>/dev/null; wait $simpid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q ready "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
dev=$(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' "$work/sim.out" | head -n 1)
echo "simulated radio: $dev"
echo "\$ kestle-radio devices"
"$kr" devices
echo "\$ kestle-radio probe $dev"
"$kr" probe "$dev"
