#!/usr/bin/env bash
# Runs a command in a mount namespace of its own with an empty tmpfs on
# /dev/shm, so that it never sees the machine's "/shm_tavo". Exits 77 (a
# skip for ctest's SKIP_RETURN_CODE) with the reason when that can't be had,
# or when TAVOSHM_TEST_NO_PRIVATE_SHM is set.
set -u
if [ -n "${TAVOSHM_TEST_NO_PRIVATE_SHM:-}" ]; then
    echo "skipped: no private /dev/shm here (TAVOSHM_TEST_NO_PRIVATE_SHM is set)" >&2
    exit 77
fi
if [ "$(id -u)" -eq 0 ]; then private=(unshare -m); else private=(unshare -Urm); fi
if ! "${private[@]}" true 2>/dev/null; then
    echo "skipped: no private mount namespace here (${private[*]} failed)" >&2
    exit 77
fi
exec "${private[@]}" sh -c 'mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"' private-shm "$@"
