#!/usr/bin/env bash
# Runs COMMAND in the Debian system at ROOT (chroot), with /proc, /dev/pts
# and an empty /dev/shm of its own, mounted in a private mount namespace: nothing
# stays mounted, and the machine's /dev/shm is never seen:
#   in-chroot.sh ROOT COMMAND [WORD...]
#   in-chroot.sh --outside ROOT COMMAND [WORD...]
# With --outside, COMMAND runs on this machine beside those mounts, and may
# enter the root with chroot as often as it likes. Root only. The network is
# the machine's: a broker on 127.0.0.1 is reached from inside.
set -euo pipefail
outside=
[ "$1" != --outside ] || { outside=1; shift; }
root=$(realpath "$1")
shift
if [ -z "${TAVOSHM_CHROOT_NAMESPACE:-}" ]; then
    exec unshare -m --propagation private env TAVOSHM_CHROOT_NAMESPACE="$root" "$0" ${outside:+--outside} "$root" "$@"
fi
mkdir -p "$root/proc" "$root/dev/shm"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mkdir -p "$root/dev/pts" && mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
if [ -n "$outside" ]; then exec "$@"; fi
exec chroot "$root" "$@"
