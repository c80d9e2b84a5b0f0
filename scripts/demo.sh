#!/usr/bin/env bash
# The demo: three nodes on simulated radios in a chain, each in its own network namespace, the far
# one sharing a namespace that stands for the Internet; the near one fetches pages through its SOCKS5
# proxy over two hops and one. Everything it starts goes when it ends.
#   scripts/demo.sh [BUILD]           run through and remove the mesh
#   scripts/demo.sh --keep [BUILD]    leave the mesh running and print what to try by hand
#   scripts/demo.sh --down            remove a kept mesh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pidfile=/run/kestle-demo.pid
[ -w /run ] || pidfile="${TMPDIR:-/tmp}/kestle-demo-$(id -u).pid"
keep=
case "${1:-}" in
  --down)
    [ -s "$pidfile" ] || { echo "no kept demo mesh is running" >&2; exit 1; }
    pid=$(cat "$pidfile")
    kill "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
    echo "mesh removed"
    exit 0 ;;
  --keep) keep=1; shift ;;
esac
build=$(cd "${1:-build}" && pwd)
export KESTLE_BUILD="$build" PYTHONDONTWRITEBYTECODE=1
if [ -z "$keep" ]; then
  exec python3 -u "$here/demo.py"
fi
if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  echo "a kept demo mesh is running already; remove it with: $0 --down" >&2
  exit 1
fi
# The mesh outlives this script: the demo waits in the background, in a session of its own, until
# it is told to go; its output comes here until it is ready.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
setsid python3 -u "$here/demo.py" --keep --pidfile "$pidfile" >"$log" 2>&1 </dev/null &
pid=$!
shown=0
while kill -0 "$pid" 2>/dev/null && ! grep -q '^READY$' "$log"; do
  lines=$(wc -l <"$log"); sed -n "$((shown + 1)),${lines}p" "$log"; shown=$lines
  sleep 0.3
done
sed -n "$((shown + 1)),\$p" "$log" | grep -v '^READY$' || true
grep -q '^READY$' "$log" || { wait "$pid" || true; exit 1; }
