#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demos with.
# Idempotent: apt is not touched when every package is already present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(grep -v '^\s*#' "$here/packages.txt" | tr -s ' \t' '\n' | grep -v '^$')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
"$here/fetch-source.sh" lwip src/Filelists.cmake
"$here/fetch-source.sh" cpp-httplib split.py
# playwright-core for the browser tests, pinned by its lock file; it never downloads a browser.
browser="$(dirname "$here")/tests/browser"
if [ ! -f "$browser/node_modules/playwright-core/package.json" ]; then
  echo "setup: installing playwright-core for the browser tests"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
