#!/usr/bin/env bash
# Builds the library, the tavoshm tool and the stand-in publisher, then shows
# them at work: start the publisher, read a few fields, write the integer bank
# and read it back, dump the system block, stop. Runs in a private /dev/shm
# where it can; elsewhere it refuses politely when a real /shm_tavo exists.
# Exits 0 when all went well, and leaves nothing behind but its build tree
# ($TAVOSHM_DEMO_BUILD, by default build/demo; built with $TAVOSHM_JOBS jobs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVOSHM_DEMO_BUILD:-$root/build/demo}

publisher=
log=

# On any exit: a publisher still running is stopped (it removes /shm_tavo),
# and the log goes. Nothing here may fail, or the exit status would be its.
clean_up() {
    if [ -n "$publisher" ]; then
        kill "$publisher" 2>/dev/null || true
        wait "$publisher" 2>/dev/null || true
    fi
    rm -f "$log"
}

demonstrate() {
    local tools=$1
    trap clean_up EXIT
    log=$(mktemp)
    "$tools/publisher/tavoshm-publisher" >"$log" &
    publisher=$!
    for _ in $(seq 100); do grep -q publishing "$log" && break; sleep 0.05; done
    cat "$log"

    show() { printf '\n$ tavoshm %s\n' "$*"; "$tools/cli/tavoshm" "$@"; }
    show status
    show read 0 8                   # block 0x0000: four i8, two u16, an i32, a u16
    show read 0x2C00 2              # the two texts of block 0x2C00
    show read 0x4818 3              # a 52-byte record: two u16, then u64 on a 4-byte boundary
    local bank
    bank=$(seq -s, -1000 10 1550)   # 256 items: -1000,-990,...,1550
    printf '\n$ tavoshm write 6144 256 "%s,...,%s"   # the whole integer bank\n' "${bank:0:20}" "${bank: -9}"
    "$tools/cli/tavoshm" write 6144 256 "$bank" && echo "(exit status 0)"
    show read 6144 8
    show read 0x1BFC                # the bank's last field
    show sys-write 2048 3 "demo station,written by demo.sh,42"
    show dump 2048 15               # the system block

    printf '\n$ kill -TERM %s   # stop the publisher\n' "$publisher"
    kill -TERM "$publisher"
    wait "$publisher"
    publisher=
    tail -n 1 "$log"
    show status || true
}

if [ "${1:-}" = --inside ]; then
    demonstrate "$2"
    exit
fi

generator=(); command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DTAVOSHM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${TAVOSHM_JOBS:-$(nproc)}"

"$root/tests/support/private-shm.sh" bash "$0" --inside "$build/tools" && exit 0 || status=$?
[ "$status" -eq 77 ] || exit "$status"
if [ -e /dev/shm/shm_tavo ]; then
    echo "demo: no private /dev/shm here, and /shm_tavo exists: a publisher may be using it, so the demo leaves it alone." >&2
    exit 1
fi
echo "demo: no private /dev/shm here; using /dev/shm (the stand-in creates /shm_tavo and removes it when it stops)." >&2
demonstrate "$build/tools"
