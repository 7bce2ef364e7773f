#!/usr/bin/env bash
# Builds the library and runs a small client against a stand-in region, in a
# private /dev/shm so that no real "/shm_tavo" is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/demo" -G Ninja -DTAVOSHM_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/demo"
cc -std=c99 -Wall -Wextra -I"$root/include" "$root/tools/demo.c" -o "$root/build/demo/demo" \
   -L"$root/build/demo/src" -ltavoshm -Wl,-rpath,"$root/build/demo/src"
if [ "$(id -u)" -eq 0 ]; then private=(unshare -m); else private=(unshare -Urm); fi
"${private[@]}" sh -c 'mount -t tmpfs tmpfs /dev/shm && exec "$0"' "$root/build/demo/demo"
