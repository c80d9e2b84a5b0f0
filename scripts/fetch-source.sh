#!/usr/bin/env bash
# Fetches a Debian source package and unpacks it into third_party/PACKAGE, where the build compiles it
# with our own options: lwIP (internal/ipstack) and cpp-httplib (internal/control, without TLS and
# compression). Idempotent: nothing happens when MARKER (a file the tree must hold) is already there.
#   scripts/fetch-source.sh PACKAGE MARKER
#
# apt is pointed at a private configuration whose deb-src entries are the machine's own configured
# Debian entries with the type changed, so this repository names no package host. apt checks the
# downloaded files against the signed index, and dpkg-source checks them against the .dsc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
pkg=${1:?usage: fetch-source.sh PACKAGE MARKER}
marker=${2:?usage: fetch-source.sh PACKAGE MARKER}
dest="$root/third_party/$pkg"
[ -f "$dest/$marker" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources.list.d" "$work/lists/partial" "$work/archives/partial" "$work/download"

# deb822 files: every stanza whose Types list "deb" gets "deb-src" instead.
shopt -s nullglob
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^(Types:.*[[:space:]])deb([[:space:]]|$)/\1deb-src\2/; s/^Types:[[:space:]]*deb([[:space:]]|$)/Types: deb-src\1/' \
    "$f" >"$work/sources.list.d/$n.sources"
  n=$((n + 1))
done
# one-line format
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >"$work/sources.list.d/$n.list"
  n=$((n + 1))
done

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$work/sources.list.d"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache::Archives=$work/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Get::List-Cleanup=false"
  -o "APT::Sandbox::User=root"
)
echo "fetch-source: downloading Debian's $pkg source package"
# A configured repository without source indices only warns; the download below decides.
apt-get "${apt_opts[@]}" update -qq || true
(cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only -qq "$pkg")
dsc=$(ls "$work/download/${pkg}"_*.dsc | head -n 1)
mkdir -p "$root/third_party"
rm -rf "$dest.tmp"
# apt has checked the files against the signed index; dpkg-source checks them against the .dsc.
if ! dpkg-source --no-copy -x "$dsc" "$dest.tmp" >"$work/unpack.log" 2>&1; then
  cat "$work/unpack.log" >&2
  exit 1
fi
[ -f "$dest.tmp/$marker" ] || { echo "fetch-source: unexpected source layout of $pkg" >&2; exit 1; }
mv "$dest.tmp" "$dest"
echo "fetch-source: unpacked $(basename "$dsc" .dsc) into third_party/$pkg"
