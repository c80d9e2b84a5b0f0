#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage in a copy of the tree under build-deb/, so the
# checkout stays clean, then checks them with lintian. The packages land in build-deb/.
# The test suite is not run inside the package build (nocheck): `make test` runs it.
#   scripts/deb.sh    DEB_PARALLEL (default 4) bounds the compile jobs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-deb"
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src="$out/kestle-$version"

rm -rf "$out"
mkdir -p "$src"
# What git knows of (tracked, or new and not ignored) as it stands in the tree, plus the lwIP and
# cpp-httplib sources, which setup fetches into third_party/ and the build compiles in.
(cd "$root" && { git ls-files -z --cached --others --exclude-standard; printf 'third_party/lwip\0third_party/cpp-httplib\0'; } |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$src" -xf -

echo "deb: building in ${src#"$root"/}"
start=$(date +%s)
(cd "$src" && DEB_BUILD_OPTIONS="parallel=${DEB_PARALLEL:-4} nocheck ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "deb: dpkg-buildpackage failed; the whole log is build-deb/build.log" >&2
  exit 1
}
echo "deb: built in $(($(date +%s) - start)) s"
rm -rf "$src"

changes=$(ls "$out"/*.changes)
lintian --fail-on error,warning --display-info "$changes"
echo "deb: lintian found no error and no warning"
ls -l "$out"/*.deb
