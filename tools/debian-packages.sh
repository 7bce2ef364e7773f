#!/usr/bin/env bash
# The Debian packages for devices, built against Debian 11 so that they
# install and run on Debian 11 and every later release:
#   tools/debian-packages.sh amd64|armhf [BUILD-FOLDER]
# into BUILD-FOLDER/packages/ (default build/debian11-ARCH). The Debian 11
# root it builds against (its C library, its GCC 10 C++ runtime, its
# libmosquitto) is unpacked under build/roots/ from the archive that this
# machine's apt sources name; the compiler is this machine's clang
# (cmake/debian11.cmake).
set -euo pipefail
arch=${1:-}
if [[ ! "$arch" =~ ^(amd64|armhf)$ ]]; then
    echo "usage: $0 amd64|armhf [BUILD-FOLDER]" >&2
    exit 2
fi
source=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${2:-$source/build/debian11-$arch}")
root=$source/build/roots/bullseye-$arch-build

# What the build needs of Debian 11, with what that depends on: the C
# library's and GCC 10's development files, and the development package of
# each library a front end links (the bridge: libmosquitto; the web view:
# libmicrohttpd, libcrypt and zlib; the Modbus server: libmodbus), each found
# in the root through its -D option.
build_depends=(libc6-dev libstdc++-10-dev libmosquitto-dev libmicrohttpd-dev libcrypt-dev zlib1g-dev libmodbus-dev)
front_end_roots=(-DTAVOSHM_MOSQUITTO_ROOT="$root" -DTAVOSHM_HTTP_ROOT="$root" -DTAVOSHM_MODBUS_ROOT="$root")
"$source/tests/support/debian-root.sh" --with-depends "$arch" bullseye "$root" "${build_depends[@]}"
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOSHM_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_TOOLCHAIN_FILE="$source/cmake/debian11.cmake" \
      -DTAVOSHM_DEBIAN_ARCH="$arch" -DTAVOSHM_DEBIAN_ROOT="$root" --no-warn-unused-cli "${front_end_roots[@]}" >/dev/null
cmake --build "$build" ${TAVOSHM_JOBS:+-j "$TAVOSHM_JOBS"}
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/packages/*.deb
