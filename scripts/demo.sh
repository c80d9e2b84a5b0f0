#!/usr/bin/env bash
# The demo: a simulated mesh of three radios in a chain, listed and probed by the real driver, and
# one message carried from the first radio to the third through the middle one.
set -euo pipefail
build=${1:-build}
sim="$build/tools/radiosim/radiosim"
kr="$build/cmd/kestle-radio/kestle-radio"
ctl="$build/tools/radiosim/radioctl"
work=$(mktemp -d)
linkdir=/dev/serial/by-id
[ "$(id -u)" -eq 0 ] || linkdir="$work/by-id"   # /dev needs root; the links then live here
"$sim" --radios 3 --topology chain --message-ms 50 --byte-ms 1 --link-dir "$linkdir" >"$work/sim.out" &
simpid=$!
trap 'kill $simpid 2>/dev/null; wait $simpid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q ready "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/sim.out" || { echo "radiosim did not start" >&2; exit 1; }
mapfile -t devs < <(sed -n 's/.*"path":"\([^"]*\)".*/\1/p' "$work/sim.out")
echo "simulated mesh: ${#devs[@]} radios in a chain (${devs[0]##*/} - ${devs[1]##*/} - ${devs[2]##*/})"
echo "\$ kestle-radio devices"
"$kr" devices
for dev in "${devs[@]}"; do
  echo "\$ kestle-radio probe $dev"
  "$kr" probe "$dev"
done
echo "# radio 1 sends to radio 3 with hop limit 2; radio 2 relays it"
"$ctl" "${devs[2]}" configure 0xc3 >/dev/null
"$ctl" "${devs[1]}" configure 0xb2 >/dev/null
"$ctl" "${devs[0]}" configure 0xa1 send 0xc3 2 "$(printf 'hello, mesh' | od -An -tx1 | tr -d ' \n')" >/dev/null
"$ctl" "${devs[2]}" receive 3000
