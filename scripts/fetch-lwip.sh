#!/usr/bin/env bash
# Fetches lwIP's source from Debian's source package `lwip` and unpacks it into third_party/lwip,
# where internal/ipstack builds it with our own options. Idempotent: nothing happens when the tree is
# already unpacked.
#
# apt is pointed at a private configuration whose deb-src entries are the machine's own configured
# Debian entries with the type changed, so this repository names no package host. apt checks the
# downloaded files against the signed index, and dpkg-source checks them against the .dsc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
dest="$root/third_party/lwip"
[ -f "$dest/src/Filelists.cmake" ] && exit 0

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
echo "fetch-lwip: downloading Debian's lwip source package"
# A configured repository without source indices only warns; the download below decides.
apt-get "${apt_opts[@]}" update -qq || true
(cd "$work/download" && apt-get "${apt_opts[@]}" source --download-only -qq lwip)
dsc=$(ls "$work/download"/lwip_*.dsc | head -n 1)
mkdir -p "$root/third_party"
rm -rf "$dest.tmp"
# apt has checked the files against the signed index; dpkg-source checks them against the .dsc.
if ! dpkg-source --no-copy -x "$dsc" "$dest.tmp" >"$work/unpack.log" 2>&1; then
  cat "$work/unpack.log" >&2
  exit 1
fi
[ -f "$dest.tmp/src/Filelists.cmake" ] || { echo "fetch-lwip: unexpected source layout" >&2; exit 1; }
mv "$dest.tmp" "$dest"
echo "fetch-lwip: unpacked $(basename "$dsc" .dsc) into third_party/lwip"
