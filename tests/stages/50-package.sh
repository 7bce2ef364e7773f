#!/usr/bin/env bash
# The installed tree: a DESTDIR staged install and a CPack archive of it, two
# tiny client projects built against the staged tree (one through
# find_package(tavoshm), one through pkg-config), and the installed tool.
set -euo pipefail
cd "$TAVOSHM_ROOT"
tree=$PWD/build/package
stage=$tree/stage
prefix=/opt/tavoshm
rm -rf "$stage" "$tree/consumer" "$tree/cpack"

cmake -S . -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOSHM_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=$prefix >/dev/null
cmake --build "$tree/build" -j "$TAVOSHM_JOBS"
DESTDIR=$stage cmake --install "$tree/build" >/dev/null
installed=$stage$prefix
libdir=$(dirname "$(find "$installed" -name libtavoshm.so)")
for file in bin/tavoshm bin/tavoshm-publisher bin/tavoshm-mqtt include/tavoshm.h; do
    test -e "$installed/$file" || { echo "not installed: $file"; exit 1; }
done
for file in libtavoshm.so pkgconfig/tavoshm.pc cmake/tavoshm/tavoshmConfig.cmake \
            cmake/tavoshm/tavoshmConfigVersion.cmake cmake/tavoshm/tavoshmTargets.cmake; do
    test -e "$libdir/$file" || { echo "not installed: $libdir/$file"; exit 1; }
done

expect_version() {
    local output; output=$("$@")
    [ "$output" = "0,0,0,2" ] || { echo "$*: printed '$output', not 0,0,0,2"; exit 1; }
}

# The installed tool finds the installed library by itself, wherever it lies.
expect_version env -u LD_LIBRARY_PATH "$installed/bin/tavoshm" version
bridge_version=$(env -u LD_LIBRARY_PATH "$installed/bin/tavoshm-mqtt" --version)
[[ $bridge_version == "tavoshm-mqtt "*"(libtavoshm 0,0,0,2, libmosquitto "* ]] ||
    { echo "tavoshm-mqtt --version printed '$bridge_version'"; exit 1; }

echo "-- consumer through find_package"
cmake -S tests/package -B "$tree/consumer/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$installed" >/dev/null
cmake --build "$tree/consumer/cmake"
expect_version "$tree/consumer/cmake/consumer"

echo "-- consumer through pkg-config"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage pkg-config --cflags --libs tavoshm)
echo "pkg-config tavoshm: $flags"
mkdir -p "$tree/consumer/pkg-config"
# shellcheck disable=SC2086  # the flags are words
cc -std=c99 -Wall -Wextra -Werror tests/package/consumer.c -o "$tree/consumer/pkg-config/consumer" $flags
expect_version env LD_LIBRARY_PATH="$libdir" "$tree/consumer/pkg-config/consumer"

echo "-- CPack archive"
(cd "$tree/build" && cpack -G TGZ -B "$tree/cpack" >/dev/null)
archive=$(ls "$tree"/cpack/*.tar.gz)
listing=$(tar -tzf "$archive")
for file in bin/tavoshm bin/tavoshm-publisher include/tavoshm.h libtavoshm.so tavoshm.pc tavoshmConfig.cmake; do
    grep -q "$file\$" <<<"$listing" || { echo "$archive lacks $file"; exit 1; }
done
echo "$(basename "$archive"): $(wc -l <<<"$listing") entries"
