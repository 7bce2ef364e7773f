#!/usr/bin/env bash
# Runs the README's C example (examples/read_write.c) in a private /dev/shm
# against the stand-in publisher, through the emulator if one is given, and
# compares what it prints with the stand-in's values of those fields.
# Usage: run-example.sh EXAMPLE PUBLISHER [EMULATOR...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
example=$1 publisher=$2
shift 2
if [ "${TAVOSHM_IN_REGION:-}" != 1 ]; then
    TAVOSHM_IN_REGION=1 exec "$here/../support/private-shm.sh" \
        "$here/../package/with-publisher.sh" "$@" "$publisher" -- "$0" "$example" "$publisher" "$@"
fi
want=$'10,-3,0\n7168.250000,7176.250000'
got=$("$@" "$example")
[ "$got" = "$want" ] || { printf 'the example printed\n%s\nnot\n%s\n' "$got" "$want" >&2; exit 1; }
echo "the example printed the stand-in's values"
