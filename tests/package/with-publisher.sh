#!/usr/bin/env bash
# Runs COMMAND while a stand-in publisher serves "/shm_tavo", then stops the
# publisher; exits with COMMAND's status. Run it inside a private /dev/shm
# (tests/support/private-shm.sh), never against the machine's own:
#   with-publisher.sh PUBLISHER [WORD...] -- COMMAND [WORD...]
set -euo pipefail
publisher=()
while [ "$1" != -- ]; do publisher+=("$1"); shift; done
shift
[ ! -e /dev/shm/shm_tavo ] || { echo "with-publisher.sh: /dev/shm/shm_tavo exists: not a private /dev/shm" >&2; exit 1; }

log=$(mktemp)
"${publisher[@]}" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 200); do grep -q publishing "$log" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
grep -q publishing "$log" || { echo "the publisher did not start:" >&2; cat "$log" >&2; exit 1; }
status=0
"$@" || status=$?
exit $status
