#!/usr/bin/env bash
# Builds the server and runs its tests (unit, process, metrics, deploy and cache tier) on
# Debian 13, "trixie", inside a root made with `debootstrap --variant=minbase` from
# Debian's archive: the tree's tracked files are copied in, the project's own
# `scripts/setup.sh test` installs what they need there, ctest runs the optimised
# build's tests, and scripts/fuzz.sh the fuzz build with that release's clang and Boost. Nothing of the system runs inside but what the tests start; package
# scripts may not start services there.
#
# The root is kept in QV_DEBIAN13_ROOT (default /var/cache/quorra-vesk-site/debian13-root),
# outside any clone, so that every clone on this machine reuses it, with the build trees
# inside it; one run at a time uses it. When the root must be made and Debian's archive
# cannot be reached, the stage is skipped with a notice, and fails instead with
# QV_DEBIAN13_REQUIRED=1. Run as root.
#
# With a COMMAND, the tree is set up the same way and COMMAND runs in it instead of the
# build and its tests, e.g. `scripts/test-debian13.sh scripts/fuzz.sh` or
# `scripts/test-debian13.sh scripts/run.sh`.
#
#   scripts/test-debian13.sh [COMMAND [ARG...]]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

root=${QV_DEBIAN13_ROOT:-/var/cache/quorra-vesk-site/debian13-root}
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
made=$root/.quorra-vesk-site-root  # present once the root is complete
src=/root/quorra-vesk-site         # the tree, inside the root
build=/root/build/test

((EUID == 0)) || {
  echo "test-debian13: run as root (it makes and enters a Debian root)" >&2
  exit 1
}
require test-debian13 "scripts/setup.sh test installs it" debootstrap curl rsync chroot mount umount flock

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock -w 3600 9 || {
  echo "test-debian13: $root is still in use by another run after an hour" >&2
  exit 1
}

# The mounts the tests need inside the root, undone on every way out.
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mount_in() {
  local target=$root$1
  shift
  mount "$@" "$target"
  mounted+=("$target")
}

make_root() {
  local new=$root.new log
  log=$(dirname "$root")/debootstrap.log
  if ! curl -fsS --max-time 30 -o /dev/null "$mirror/dists/trixie/Release" 2>"$log"; then
    local why
    why=$(cat "$log")
    if [[ "${QV_DEBIAN13_REQUIRED:-}" == 1 ]]; then
      echo "test-debian13: Debian's archive at $mirror cannot be reached: $why" >&2
      exit 1
    fi
    printf '%s\n' "" "######## Debian 13 stage SKIPPED ########" \
      "Debian's archive at $mirror cannot be reached, so no Debian 13 root can be made:" \
      "  $why" "The Debian 13 build and tests did not run." "##########################################" ""
    exit 0
  fi
  echo "making the Debian 13 root in $root (log: $log)"
  rm -rf "$new"
  debootstrap --variant=minbase trixie "$new" "$mirror" >"$log" 2>&1 || {
    tail -n 20 "$log" >&2
    echo "test-debian13: debootstrap failed" >&2
    exit 1
  }
  # No package's script may start its service in the root: it would listen on this
  # machine's network.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
  chmod 755 "$new/usr/sbin/policy-rc.d"
  touch "$new/${made##*/}"
  mv "$new" "$root"
}

[[ -e "$made" ]] || make_root
# Mounts left by a run that was killed outright go first.
while read -r target; do umount -l "$target" || true; done < <(
  awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r)
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount_in /proc -t proc proc
mount_in /sys -o bind,ro /sys
mount_in /dev -o bind /dev
mount_in /dev/pts -o bind /dev/pts
mount_in /dev/shm -t tmpfs tmpfs

echo "== Debian 13: copy the tree"
# The tracked files go to a staging directory first; only those whose bytes differ from
# the last run's copy are written anew, stamped with the current time, so that the build
# trees kept there rebuild what changed, whatever the times of the files copied.
staging=$(mktemp -d /tmp/qv-debian13.XXXXXX)
trap 'unmount_all; rm -rf "$staging"' EXIT
git ls-files -z | tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$staging"
mkdir -p "$root$src"
rsync -rlpc --delete --exclude=/build/ "$staging/" "$root$src/"

# The build carries the commit's time, as it would in a checkout; outside one its commit
# reads as zeros.
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 0)
steps="
echo '== Debian 13: formatting'
scripts/format.sh
echo '== Debian 13: optimised build'
scripts/build.sh $build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo '== Debian 13: tests'
ctest --test-dir $build --output-on-failure -j $(nproc)
echo '== Debian 13: fuzz checks'
scripts/fuzz.sh"
(($#)) && steps="echo == Debian 13: $(printf '%q ' "$@"); $(printf '%q ' "$@")"
# The lock stays with this shell; what runs inside does not inherit its descriptor.
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  SOURCE_DATE_EPOCH="$epoch" /bin/bash -euo pipefail -c "
cd $src
echo '== Debian 13: setup'
scripts/setup.sh test
$steps" 9>&-
