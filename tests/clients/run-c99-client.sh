#!/usr/bin/env bash
# Installs a build tree into a staging directory, builds the C99 client
# against the installed header and library as a user would, and runs it in a
# private /dev/shm (through the emulator, if one is given).
# Usage: run-c99-client.sh BUILD_DIR C_COMPILER INCLUDEDIR LIBDIR [EMULATOR...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 cc=$2 includedir=$3 libdir=$4
shift 4
stage=$build/c99-client
prefix=/opt/tavoshm
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic \
    -I"$stage$prefix/$includedir" "$here/c99_client.c" -o "$stage/c99_client" \
    -L"$stage$prefix/$libdir" -Wl,-rpath,"$stage$prefix/$libdir" -ltavoshm
exec "$here/../support/private-shm.sh" "$@" "$stage/c99_client"
