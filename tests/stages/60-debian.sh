#!/usr/bin/env bash
# The Debian packages, for the build machine and for armhf, made by CPack
# from Release builds into /usr:
# - each checked against the package table (tests/package/check_debs.py:
#   names, architecture, files, Depends against the binaries' needed
#   libraries and symbol versions) and by lintian (no error, no warning);
# - the host's installed with dpkg -i and used as a user would (the README's
#   C example, pkg-config and find_package clients, the tools and their man
#   pages, the Python module of the system Python), then purged, whatever
#   the outcome, and nothing of them left;
# - the armhf ones unpacked into Debian armhf roots, this release's and
#   Debian 11's (an older C library than the build machine's), and run there
#   under qemu-arm against a stand-in region: what the packages declare of
#   the C library is shown, not only computed.
set -euo pipefail
cd "$TAVOSHM_ROOT"
source=$PWD
tree=$PWD/build/debian
roots=$PWD/build/roots
version=$(cat VERSION)
host_arch=$(dpkg --print-architecture)
packages=(libtavoshm libtavoshm-dev tavoshm-tools tavoshm-mqtt python3-tavoshm)

# The region tests' rule: never against the machine's /shm_tavo.
probe=0
why=$(tests/support/private-shm.sh true 2>&1) || probe=$?
if [ $probe -ne 0 ]; then
    echo "debian packages: $why" | tee -a "${TAVOSHM_SKIP_REPORT:-/dev/null}"
    [ $probe -eq 77 ] && exit 0 || exit 1
fi
with_region() { tests/support/private-shm.sh "$source/tests/package/with-publisher.sh" "$@"; }

make_packages() {
    local name=$1
    shift
    cmake -S . -B "$tree/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOSHM_BUILD_TESTS=OFF \
          -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
    cmake --build "$tree/$name" -j "$TAVOSHM_JOBS"
    rm -rf "$tree/$name/packages"
    (cd "$tree/$name" && cpack -G DEB >/dev/null)
}
make_packages host
# The bridge's armhf libmosquitto, as the ARM stage fetches it.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
tests/support/debian-root.sh armhf "$suite" "$roots/mosquitto-armhf" libmosquitto1 libmosquitto-dev libssl3
make_packages arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DTAVOSHM_MOSQUITTO_ROOT="$roots/mosquitto-armhf"

echo "-- the package table"
python3 tests/package/check_debs.py "$host_arch" "$version" LICENSE "$tree"/host/packages/*.deb
python3 tests/package/check_debs.py armhf "$version" LICENSE "$tree"/arm/packages/*.deb
echo "-- lintian"
# lintian leaves its working files in TMPDIR: keep them under build/.
rm -rf "$tree/lintian-tmp" && mkdir -p "$tree/lintian-tmp"
TMPDIR=$tree/lintian-tmp lintian --fail-on error,warning "$tree"/host/packages/*.deb "$tree"/arm/packages/*.deb \
    2> >(grep -v "root privileges" >&2)
echo "lintian: no error, no warning"

# The lines the README's C example prints against the stand-in publisher.
readme_c_example() { sed -n '/^## Use from C/,/^## /p' README.md | sed -n '/^```c$/,/^```$/p' | sed '1d;$d'; }
expected_example_output=$'10,-3,0\n7168.250000,7176.250000'
expect_output() {
    local what=$1 want=$2 got
    shift 2
    got=$("$@") || { echo "$what: exit status $?"; exit 1; }
    [ "$got" = "$want" ] || { printf '%s printed\n%s\nnot\n%s\n' "$what" "$got" "$want"; exit 1; }
    echo "$what: ok"
}

echo "-- the host packages installed, used as a user would, purged"
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        echo "$package is installed on this machine already: not this stage's to replace; purge it and run again"
        exit 1
    fi
done
# dpkg waits for no one: another process's apt or dpkg holds the lock for a while.
dpkg_locked() {
    local tries output
    for tries in $(seq 60); do
        if output=$(dpkg "$@" 2>&1); then return 0; fi
        grep -q "lock" <<<"$output" || { echo "$output"; return 1; }
        sleep 1
    done
    echo "$output"
    return 1
}
files_of_packages() { for deb in "$tree"/host/packages/*.deb; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }'; done; }
purge() {
    dpkg_locked --purge "${packages[@]}" >/dev/null || echo "purging ${packages[*]} failed"
}
trap purge EXIT
trap 'exit 1' INT TERM HUP
dpkg_locked -i "$tree"/host/packages/*.deb
# The loader finds its multiarch folder without the cache, but what asks the
# cache (ldconfig -p, ctypes.util.find_library) needs the trigger to have run.
/sbin/ldconfig -p | grep -q "libtavoshm.so .*/libtavoshm.so$" || { echo "libtavoshm.so is not in the ld.so cache"; exit 1; }
echo "the ldconfig trigger: libtavoshm.so in the ld.so cache"

# A user's shell: the system's paths, no variables of this suite.
work=$tree/user
rm -rf "$work" && mkdir -p "$work"
as_user() { (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$@"); }
readme_c_example >"$work/client.c"
as_user cc client.c -ltavoshm -o client
expect_output "the README's C example (cc client.c -ltavoshm)" "$expected_example_output" \
    with_region /usr/bin/tavoshm-publisher -- env -i "$work/client"
cp tests/package/consumer.c "$work/"
as_user sh -c 'cc consumer.c $(pkg-config --cflags --libs tavoshm) -o consumer-pkg-config'
expect_output "a pkg-config client" "0,0,0,2" as_user ./consumer-pkg-config
as_user cmake -S "$source/tests/package" -B cmake-client -G Ninja >/dev/null
as_user cmake --build cmake-client >/dev/null
expect_output "a find_package client" "0,0,0,2" as_user cmake-client/consumer
expect_output "tavoshm --version" "tavoshm $version"$'\n'"libtavoshm 0,0,0,2" as_user tavoshm --version
expect_output "tavoshm read through the installed library" "6144,6148,6152" \
    with_region /usr/bin/tavoshm-publisher -- env -i /usr/bin/tavoshm read 6144 3
expect_output "tavoshm-mqtt --version" "tavoshm-mqtt $version" as_user sh -c 'tavoshm-mqtt --version | head -n1'
for page in tavoshm tavoshm-publisher tavoshm-mqtt; do
    as_user man -P cat "$page" 2>/dev/null | grep -q "^NAME" || { echo "man $page: no page"; exit 1; }
done
echo "man tavoshm, man tavoshm-publisher, man tavoshm-mqtt: ok"
expect_output "the system Python's module" "/usr/lib/python3/dist-packages/tavoshm.py 0,0,0,2" \
    as_user /usr/bin/python3 -c 'import tavoshm; print(tavoshm.__file__, tavoshm.version())'

files=$(files_of_packages)
trap - EXIT
dpkg_locked --purge "${packages[@]}" >/dev/null
left=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ -z "$status" ] || [[ "$status" == *not-installed ]] || left+=("package $package ($status)")
done
while read -r file; do [ ! -e "$file" ] || left+=("$file"); done <<<"$files"
! /sbin/ldconfig -p | grep -q libtavoshm || left+=("libtavoshm in the ld.so cache")
[ ${#left[@]} -eq 0 ] || { printf 'left after the purge: %s\n' "${left[@]}"; exit 1; }
echo "purged: no package, file or ld.so cache entry of them left"

echo "-- the armhf packages in Debian armhf roots, under qemu-arm"
# The root's C library's own version (libc.so.6 prints it when run).
c_library_version() {
    qemu-arm -L "$1" "$(find "$1" -name libc.so.6 -path '*arm-linux-gnueabihf*' | head -n1)" |
        sed -n 's/.*release version \([0-9.]*\)\..*/\1/p'
}
declared_c_library() { dpkg-deb -f "$tree"/arm/packages/"$1"_*_armhf.deb Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p'; }
# A client built against a root's C library and the packages in it, as the
# device's own compiler would build it.
build_in_root() {
    local root=$1 output=$2 input=$3
    arm-linux-gnueabihf-gcc --sysroot="$root" -nostdinc -isystem "$(arm-linux-gnueabihf-gcc -print-file-name=include)" \
        -isystem "$root/usr/include/arm-linux-gnueabihf" -isystem "$root/usr/include" \
        -B"$root/usr/lib/arm-linux-gnueabihf/" -L"$root/usr/lib/arm-linux-gnueabihf" -o "$output" "$input" -ltavoshm
}
# Each tool package's tools start where the root's C library is as new as the
# package declares, and are refused, for that reason alone, where it is older.
tools_in_root() {  # tools_in_root ROOT C-LIBRARY PACKAGE TOOL...
    local root=$1 c_library=$2 package=$3 need tool message
    shift 3
    need=$(declared_c_library "$package")
    for tool; do
        if dpkg --compare-versions "$c_library" ge "$need"; then
            expect_output "$package (libc6 >= $need): $tool --version" "$tool $version" \
                sh -c "qemu-arm -L '$root' '$root/usr/bin/$tool' --version | head -n1"
        elif message=$(qemu-arm -L "$root" "$root/usr/bin/$tool" --version 2>&1); then
            echo "$tool started on C library $c_library, below the $need its package declares"
            exit 1
        else
            grep -q "version \`GLIBC_[0-9.]*' not found" <<<"$message" || { echo "$tool: $message"; exit 1; }
            echo "$package (libc6 >= $need): $tool refused by C library $c_library, as declared"
        fi
    done
}
# The bridge's libmosquitto and the libssl that it needs, by release.
declare -A ssl_package=([bullseye]=libssl1.1 [$suite]=libssl3)
for release in "$suite" bullseye; do
    cache=$roots/$release-armhf
    tests/support/debian-root.sh armhf "$release" "$cache" libc6 libc6-dev linux-libc-dev libgcc-s1 \
        libmosquitto1 "${ssl_package[$release]}"
    root=$tree/root-$release
    rm -rf "$root" && cp -al "$cache" "$root"
    for deb in "$tree"/arm/packages/*.deb; do dpkg-deb -x "$deb" "$root"; done
    c_library=$(c_library_version "$root")
    echo "Debian $release armhf root, C library $c_library"
    readme_c_example >"$tree/client-$release.c"
    build_in_root "$root" "$tree/client-$release" "$tree/client-$release.c"
    # The host's stand-in serves the region: the root's own tools may not
    # start there.
    expect_output "libtavoshm (libc6 >= $(declared_c_library libtavoshm)): the README's C example" "$expected_example_output" \
        with_region "$tree/host/tools/tavoshm-publisher" -- qemu-arm -L "$root" "$tree/client-$release"
    tools_need=$(declared_c_library tavoshm-tools)
    if dpkg --compare-versions "$c_library" ge "$tools_need"; then
        expect_output "tavoshm-tools (libc6 >= $tools_need): tavoshm read" "6144,6148,6152" \
            with_region qemu-arm -L "$root" "$root/usr/bin/tavoshm-publisher" -- \
            qemu-arm -L "$root" "$root/usr/bin/tavoshm" read 6144 3
    fi
    tools_in_root "$root" "$c_library" tavoshm-tools tavoshm tavoshm-publisher
    tools_in_root "$root" "$c_library" tavoshm-mqtt tavoshm-mqtt
done
