#!/usr/bin/env bash
# The ARMv7 hard-float cross build, with its whole test suite run under
# qemu-arm (ctest prefixes every test program with the toolchain's emulator).
set -euo pipefail
cd "$TAVOSHM_ROOT"
# The bridge's libmosquitto (and the libssl it needs) for armhf, from this
# machine's release, unpacked under build/ without touching the machine's apt.
. /etc/os-release
mosquitto_root=$PWD/build/roots/mosquitto-armhf
tests/support/debian-root.sh armhf "$VERSION_CODENAME" "$mosquitto_root" libmosquitto1 libmosquitto-dev libssl3
# tavoshm-http's libmicrohttpd with the GnuTLS it needs, libcrypt and zlib.
http_root=$PWD/build/roots/http-armhf
tests/support/debian-root.sh armhf "$VERSION_CODENAME" "$http_root" libmicrohttpd12 libmicrohttpd-dev libgnutls30 \
    libgmp10 libhogweed6 libidn2-0 libnettle8 libp11-kit0 libtasn1-6 libunistring2 libffi8 libcrypt1 libcrypt-dev \
    zlib1g zlib1g-dev
# tavoshm-modbus's libmodbus.
modbus_root=$PWD/build/roots/modbus-armhf
tests/support/debian-root.sh armhf "$VERSION_CODENAME" "$modbus_root" libmodbus5 libmodbus-dev
cmake -S . -B build/arm -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DTAVOSHM_MOSQUITTO_ROOT="$mosquitto_root" \
      -DTAVOSHM_HTTP_ROOT="$http_root" -DTAVOSHM_MODBUS_ROOT="$modbus_root" >/dev/null
cmake --build build/arm -j "$TAVOSHM_JOBS"
# qemu-user runs extra threads, and a threaded process can't enter a user
# namespace of its own: as another user than root, the tests get the
# namespace from here, where the test main then needs only a mount namespace.
run=(); [ "$(id -u)" -eq 0 ] || ! unshare -Ur true 2>/dev/null || run=(unshare -Ur)
tests/support/run-ctest.sh build/arm "${run[@]}"
