#!/usr/bin/env bash
# Installs the packages of `make deb` with dpkg into a throwaway system, and removes them again: a
# mount namespace whose root is an overlay of this machine's root, with every change going to a
# tmpfs that ends with the namespace, so the machine is left untouched. In between it runs
# `kestle-radio version`, starts a node as kestle-radio@.service starts it (its ExecStart, user,
# groups, no new privileges, no capabilities, a read-only system, a private /tmp) on a simulated
# radio from kestle-radiosim, and stops it with the unit's signal; installs again (an upgrade), then
# removes and purges the packages, the configuration surviving each step, and lists what they left:
# only the administrator's configuration may remain, beside dpkg's own records and the system user
# (Debian keeps system users). Takes about 15 s. Needs root.
#   scripts/deb-install-check.sh [DIR]    DIR holds the .deb files (default build-deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "deb-install-check: needs root (mount namespaces, dpkg)" >&2; exit 1; }

if [ -z "${KESTLE_DEB_CHECK_INSIDE:-}" ]; then
  debs=$(cd "${1:-$root/build-deb}" && pwd)
  ls "$debs"/kestle-radio_*.deb >/dev/null || { echo "deb-install-check: no packages in $debs; run make deb" >&2; exit 1; }
  start=$(date +%s%N)
  KESTLE_DEB_CHECK_INSIDE=1 unshare --mount --propagation private -- "$0" "$debs"
  ms=$((($(date +%s%N) - start) / 1000000))
  echo "deb-install-check: passed in $((ms / 1000)).$((ms % 1000 / 100)) s; the machine is unchanged"
  exit 0
fi

# In the private mount namespace from here on: nothing mounted here is seen outside it.
debs=$1
work=$(mktemp -d /tmp/kestle-deb-check.XXXXXX)
trap 'umount -R "$work" 2>/dev/null || umount -lR "$work"; rmdir "$work"' EXIT
mount -t tmpfs -o mode=0755 kestle-deb-check "$work"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
r=$work/root
mount -t proc proc "$r/proc"
mount -t tmpfs -o mode=0755 run "$r/run"  # no /run/systemd/system: maintainer scripts start nothing
mount -t tmpfs -o mode=1777 tmp "$r/tmp"
# A /dev of its own, with pseudo-terminals of its own for the simulated radio.
mount -t tmpfs -o mode=0755 dev "$r/dev"
for node in null zero full random urandom tty; do
  touch "$r/dev/$node"
  mount --bind "/dev/$node" "$r/dev/$node"
done
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mkdir "$r/run/debs"
mount --bind "$debs" "$r/run/debs"
mount -o remount,bind,ro "$r/run/debs"

chroot "$r" /bin/bash -euo pipefail <<'INSIDE'
step() { echo "== $*"; }
debs=$(ls /run/debs/*.deb | grep -v -- '-dbgsym_')

step "dpkg -i $(echo $debs | xargs -n1 basename | tr '\n' ' ')"
dpkg -i $debs >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
kestle-radio version
getent passwd _kestle-radio
for unit in kestle-radio@field.service nibwork-hotkey.service; do
  echo "$unit: $(systemctl is-enabled "$unit" 2>&1 || true)"  # the packages enable nothing
done

step "a node on a simulated radio, as kestle-radio@field.service starts it"
radiosim --radios 1 >/tmp/sim.out 2>/tmp/sim.err &
sim=$!
for _ in $(seq 100); do grep -q '"ready"' /tmp/sim.out && break; sleep 0.1; done
grep -q '"ready"' /tmp/sim.out || { cat /tmp/sim.err; exit 1; }
device=$(python3 -c 'import json,sys; print(json.loads(open("/tmp/sim.out").readline())["path"])')
unit=/lib/systemd/system/kestle-radio@.service
setting() { sed -n "s/^$1=//p" "$unit"; }
# udev gives a radio to the group the unit names
chgrp "$(setting SupplementaryGroups)" "$(readlink -f "$device")"
chmod 0660 "$(readlink -f "$device")"
kestle-radio init | python3 -c 'import json,sys
c = json.load(sys.stdin)
c.update(nodeName="field", devicePath=sys.argv[1], intervalMS=100)
print(json.dumps(c))' "$device" >/etc/kestle-radio/field.json
sum=$(sha256sum /etc/kestle-radio/field.json)

read -r -a exec_start <<<"$(setting ExecStart | sed 's/%i/field/g')"
user=$(setting User)
# ProtectSystem=strict and PrivateTmp=yes: the node's own mount namespace, root read-only.
# (PrivateUsers=yes is left out: the kernel refuses a user namespace inside a chroot. The install
# test, tests/e2e/install_test.py, runs the staged node in one.)
: >/tmp/node.out
unshare --mount -- sh -c 'mount -o remount,bind,ro / && mount -t tmpfs -o mode=1777 tmp /tmp && exec "$@"' sh \
  setpriv --reuid="$user" --regid="$(setting Group)" --groups="$(setting SupplementaryGroups)" \
    --no-new-privs --inh-caps=-all --bounding-set=-all -- \
    env -i PATH=/usr/bin:/bin HOME=/nonexistent USER="$user" LOGNAME="$user" LANG=C.UTF-8 "${exec_start[@]}" \
  >/tmp/node.out 2>/tmp/node.err &
node=$!
up() { grep -q '"state":"up"' /tmp/node.out; }
for _ in $(seq 300); do up && break; kill -0 $node 2>/dev/null || break; sleep 0.1; done
up || { echo "the node did not come up:"; cat /tmp/node.err; exit 1; }
echo "ExecStart: ${exec_start[*]}"
ps -o user=,group=,supgrp=,args= -p $node | sed 's/^/running as: /'
kill "-$(setting KillSignal | sed 's/^SIG//')" $node
status=0; wait $node || status=$?
last=$(tail -n 1 /tmp/node.out)
echo "stopped with status $status: $(echo "$last" | cut -c1-100)..."
[ "$status" -eq 0 ] && echo "$last" | grep -q '"state":"stopped"' && [ ! -s /tmp/node.err ] ||
  { echo "the node did not stop cleanly:"; cat /tmp/node.err; exit 1; }
kill $sim; wait $sim

step "dpkg -i again (an upgrade keeps the configuration)"
dpkg -i $debs >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
echo "$sum" | sha256sum -c --quiet && echo "configuration unchanged"

step "dpkg -r kestle-radio nibwork-tools kestle-radiosim, then --purge"
dpkg -r kestle-radio nibwork-tools kestle-radiosim >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
echo "$sum" | sha256sum -c --quiet && echo "configuration unchanged"
dpkg --purge kestle-radio nibwork-tools kestle-radiosim >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
INSIDE

# What the packages left behind, from the overlay's upper layer (every file changed, made, or
# removed: a removal shows as a whiteout device).
echo "== left behind after removal and purge"
bookkeeping='^(var/lib/dpkg/|var/log/dpkg\.log$|var/log/apt/|var/cache/(man|debconf|ldconfig)/|etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|etc/\.pwd\.lock$|etc/ld\.so\.cache$|var/lib/systemd/deb-systemd-(user-)?helper-|root/\.)'
left=()
while IFS= read -r -d '' path; do
  rel=${path#"$work/upper/"}
  [ -d "$path" ] && [ -d "/$rel" ] && continue  # a folder the machine has as well
  [[ $rel =~ $bookkeeping ]] && continue
  left+=("$rel")
done < <(find "$work/upper" -mindepth 1 -print0)
printf '  %s\n' "${left[@]}"
expected=(etc/kestle-radio etc/kestle-radio/field.json)
if [ "$(printf '%s\n' "${left[@]}" | sort)" != "$(printf '%s\n' "${expected[@]}" | sort)" ]; then
  echo "deb-install-check: expected only the configuration to remain" >&2
  exit 1
fi
echo "  (besides dpkg's records and the system user _kestle-radio)"
