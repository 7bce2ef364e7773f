#!/usr/bin/env bash
# The Debian packages:
# - the device packages, amd64 and armhf, built against Debian 11 as the
#   README tells (tools/debian-packages.sh), and a developer's packages for
#   this machine's release; each set checked against the package table
#   (tests/package/check_debs.py: names, architecture, Multi-Arch, files,
#   maintainer scripts, Depends against the binaries' needed libraries and
#   symbol versions; for the device packages no symbol above the C library
#   of Debian 11) and by lintian (no error, no warning); the documentation's
#   table of the packages against their Depends (tests/package/depends_table.py);
# - the amd64 device packages installed on this machine with dpkg -i and used
#   as a user would (the README's C example, pkg-config and find_package
#   clients, the tools and their man pages, the Python module of the system
#   Python), then purged, whatever the outcome, and nothing of them left;
# - in fresh Debian 11 and 12 amd64 systems (mmdebstrap, chroot), installed
#   by apt from the files with their Depends from the archive, used
#   (tests/package/in-root.sh: the tools, the bridge against mosquitto, the
#   Modbus server read with mbpoll, the Python client), the armhf library and its development package installed
#   beside the amd64 ones (Debian 11), then removed and purged: nothing left;
#   then the service packages upgraded from the previous release (the
#   changelog's), removed and purged, their maintainer scripts' calls
#   checked (tests/package/services.sh);
# - for Debian 11 and 12 armhf, accepted by apt's resolver (a simulated
#   install), unpacked with what they depend on into a root and used there
#   under qemu-arm, with a client built against that root.
# Run it where nothing else installs packages at the same time.
set -euo pipefail
cd "$TAVOSHM_ROOT"
source=$PWD
tree=$PWD/build/debian
roots=$PWD/build/roots
version=$(cat VERSION)
host_arch=$(dpkg --print-architecture)
# The releases, newest first, as the changelog gives them: each a version
# that dpkg takes as an upgrade of the next; the newest is VERSION.
mapfile -t releases < <(dpkg-parsechangelog -l cmake/debian/changelog --all --format rfc822 | sed -n 's/^Version: //p')
[ "${releases[0]}" = "$version" ] || { echo "the changelog's newest entry is ${releases[0]}, not $version"; exit 1; }
for ((n = 1; n < ${#releases[@]}; n++)); do
    dpkg --compare-versions "${releases[n - 1]}" gt "${releases[n]}" ||
        { echo "the changelog's ${releases[n - 1]} is no upgrade of the ${releases[n]} below it"; exit 1; }
done
previous=${releases[1]:?the changelog names no release before $version}
echo "releases in the changelog, each an upgrade of the next: ${releases[*]}"

# The region tests' rule: never against the machine's /shm_tavo.
probe=0
why=$(tests/support/private-shm.sh true 2>&1) || probe=$?
if [ $probe -ne 0 ]; then
    echo "debian packages: $why" | tee -a "${TAVOSHM_SKIP_REPORT:-/dev/null}"
    [ $probe -eq 77 ] && exit 0 || exit 1
fi
with_region() { tests/support/private-shm.sh "$source/tests/package/with-publisher.sh" "$@"; }

declare -A number=([bullseye]=11 [bookworm]=12)
# Roots are fetched in the background while other work runs:
# background_root NAME ARGUMENTS... starts tests/support/debian-root.sh,
# root_ready NAME waits for it (and shows its output).
mkdir -p "$tree"
declare -A fetching
background_root() { local name=$1; shift; tests/support/debian-root.sh "$@" >"$tree/$name.log" 2>&1 & fetching[$name]=$!; }
# A stage that stops early stops its fetches too.
stop_fetching() { for pid in "${fetching[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_fetching EXIT
trap 'exit 1' INT TERM HUP
root_ready() { wait "${fetching[$1]}" || { cat "$tree/$1.log"; echo "$1: no root"; exit 1; }; cat "$tree/$1.log"; }
# Fresh systems for the chroots (none of the packages needed for them yet).
for release in bullseye bookworm; do
    background_root "system-$release" --system amd64 "$release" "$roots/system-$release-amd64" man-db
done

echo "-- the device packages, built against Debian 11"
for arch in amd64 armhf; do tools/debian-packages.sh "$arch" "$tree/debian11-$arch" >/dev/null; done
amd64_debs=("$tree"/debian11-amd64/packages/*.deb)
armhf_debs=("$tree"/debian11-armhf/packages/*.deb)
# Every package made, a further front end's too, and those that ship a service.
mapfile -t packages < <(for deb in "${amd64_debs[@]}"; do dpkg-deb -f "$deb" Package; done)
mapfile -t service_debs < <(for deb in "${amd64_debs[@]}"; do
    ! dpkg-deb -c "$deb" | grep ' \./lib/systemd/system/.*\.service$' >/dev/null || echo "$deb"; done)
# The armhf roots: apt's resolver on the packages, and what they depend on
# (libc6-dev too, for a client built against the root).
for release in bullseye bookworm; do
    background_root "armhf-$release" armhf "$release" "$roots/packages-$release-armhf" "${armhf_debs[@]}" libc6-dev
done
echo "-- a developer's packages, for this machine's release"
cmake -S . -B "$tree/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOSHM_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$tree/host" -j "$TAVOSHM_JOBS"
rm -rf "$tree/host/packages"
(cd "$tree/host" && cpack -G DEB >/dev/null)

echo "-- the package table"
c_library_floor=2.31  # Debian 11's
python3 tests/package/check_debs.py --c-library-floor "$c_library_floor" amd64 "$version" LICENSE "${amd64_debs[@]}"
python3 tests/package/check_debs.py --c-library-floor "$c_library_floor" armhf "$version" LICENSE "${armhf_debs[@]}"
python3 tests/package/check_debs.py "$host_arch" "$version" LICENSE "$tree"/host/packages/*.deb
echo "-- the documentation's table of the packages"
python3 tests/package/depends_table.py doc/building.md "$tree/debian11-amd64/packages" "$tree/debian11-armhf/packages" ||
    { echo "tests/package/depends_table.py --write doc/building.md $tree/debian11-amd64/packages" \
           "$tree/debian11-armhf/packages writes the table anew"; exit 1; }
echo "-- lintian"
# lintian leaves its working files in TMPDIR: keep them under build/.
rm -rf "$tree/lintian-tmp" && mkdir -p "$tree/lintian-tmp"
TMPDIR=$tree/lintian-tmp lintian --fail-on error,warning "${amd64_debs[@]}" "${armhf_debs[@]}" \
    2> >(grep -v "root privileges" >&2)
echo "lintian: no error, no warning"

# The lines the README's C example prints against the stand-in publisher.
readme_c_example() { cat examples/read_write.c; }
expected_example_output=$'10,-3,0\n7168.250000,7176.250000'
expect_output() {
    local what=$1 want=$2 got
    shift 2
    got=$("$@") || { echo "$what: exit status $?"; exit 1; }
    [ "$got" = "$want" ] || { printf '%s printed\n%s\nnot\n%s\n' "$what" "$got" "$want"; exit 1; }
    echo "$what: ok"
}

echo "-- the amd64 device packages installed on this machine, used as a user would, purged"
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
files_of_packages() { for deb in "$@"; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }'; done; }
purge() {
    dpkg_locked --purge "${packages[@]}" >/dev/null || echo "purging ${packages[*]} failed"
}
trap 'purge; stop_fetching' EXIT
log_before=$(wc -l < /var/log/dpkg.log 2>/dev/null || echo 0)
dpkg_locked -i "${amd64_debs[@]}"
# The loader finds its multiarch folder without the cache, but what asks the
# cache (ldconfig -p, ctypes.util.find_library) needs the trigger to have run.
in_cache() { /sbin/ldconfig -p | grep -q "libtavoshm.so .*/libtavoshm.so$"; }
if ! in_cache; then
    # Seen once in many runs: libc-bin's trigger ran ldconfig, yet its cache
    # lacked the new library. What is ours to show is that the package's
    # trigger made dpkg run libc-bin's; dpkg's log says whether it did.
    tail -n "+$((log_before + 1))" /var/log/dpkg.log 2>/dev/null | grep -q "trigproc libc-bin" ||
        { echo "libtavoshm.so is not in the ld.so cache: the ldconfig trigger did not run"; exit 1; }
    echo "libc-bin's trigger ran, but its ld.so cache lacked libtavoshm.so; ldconfig once more"
    /sbin/ldconfig
    in_cache || { echo "libtavoshm.so is not in the ld.so cache, even after ldconfig"; exit 1; }
fi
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
expect_output "tavoshm-http --version" "tavoshm-http $version" as_user sh -c 'tavoshm-http --version | head -n1'
expect_output "tavoshm-modbus --version" "tavoshm-modbus $version" as_user sh -c 'tavoshm-modbus --version | head -n1'
for page in tavoshm tavoshm-publisher tavoshm-mqtt tavoshm-http tavoshm-modbus; do
    as_user man -P cat "$page" 2>/dev/null | grep -q "^NAME" || { echo "man $page: no page"; exit 1; }
done
echo "man tavoshm, man tavoshm-publisher, man tavoshm-mqtt, man tavoshm-http, man tavoshm-modbus: ok"
# The services, every unit the packages ship: each restarts on failure, but
# not after a usage error, and reads its settings file, which its package
# keeps as a conffile.
mapfile -t services < <(files_of_packages "${amd64_debs[@]}" | sed -n 's|^/lib/systemd/system/\(.*\)\.service$|\1|p')
echo "systemd units: ${services[*]}"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "${packages[@]}")
for service in "${services[@]}"; do
    unit=/lib/systemd/system/$service.service
    [ -f "$unit" ] && grep -qx 'Restart=on-failure' "$unit" && grep -qx 'RestartPreventExitStatus=2' "$unit" &&
        grep -qx "EnvironmentFile=/etc/default/$service" "$unit" ||
        { echo "$service: no systemd unit restarting on failure but not after exit 2, with its /etc/default file"; exit 1; }
    grep -q "^ /etc/default/$service " <<<"$conffiles" ||
        { echo "$service: /etc/default/$service is not a conffile"; exit 1; }
    if command -v systemd-analyze >/dev/null; then
        systemd-analyze verify --man=no "$unit"
        echo "systemd-analyze verify $unit: ok"
    fi
done
python_package=/usr/lib/python3/dist-packages/tavoshm
expect_output "the system Python's module" "$python_package/__init__.py 0,0,0,2" \
    as_user /usr/bin/python3 -c 'import tavoshm; print(tavoshm.__file__, tavoshm.version())'
# A type checker takes the package's stubs (PEP 561), for Debian 11's Python too.
cp tests/package/typed_client.py "$work/"
as_user mypy --python-version 3.9 --strict typed_client.py ||
    { echo "mypy did not pass a typed client of python3-tavoshm"; exit 1; }
echo "mypy --strict: a typed client of python3-tavoshm, through its stubs: ok"

[ -e "$python_package"/__pycache__/__init__.cpython-3*.pyc ] ||
    { echo "python3-tavoshm's postinst compiled no tavoshm/__pycache__/__init__.cpython-3*.pyc"; exit 1; }
files=$(files_of_packages "${amd64_debs[@]}")
trap stop_fetching EXIT
dpkg_locked --purge "${packages[@]}" >/dev/null
left=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ -z "$status" ] || [[ "$status" == *not-installed ]] || left+=("package $package ($status)")
done
while read -r file; do [ ! -e "$file" ] || left+=("$file"); done <<<"$files"
for service in "${services[@]}"; do
    record=/var/lib/systemd/deb-systemd-helper-enabled/$service.service.dsh-also
    [ ! -e "$record" ] || left+=("$record")
done
! /sbin/ldconfig -p | grep -q libtavoshm || left+=("libtavoshm in the ld.so cache")
[ ! -e "$python_package" ] || left+=("$python_package $(find "$python_package" | xargs)")
[ ${#left[@]} -eq 0 ] || { printf 'left after the purge: %s\n' "${left[@]}"; exit 1; }
echo "purged: no package, file, byte-compiled module or ld.so cache entry of them left"

echo "-- fresh Debian amd64 systems: apt installs the packages, they work, removal and purge leave nothing"
for release in bullseye bookworm; do
    label="Debian ${number[$release]} amd64"
    cache=$roots/system-$release-amd64
    root_ready "system-$release"
    system=$tree/system-$release
    rm -rf "$system" && cp -a "$cache" "$system"
    # The archive's packages once downloaded stay under build/ for the next run.
    mkdir -p "$cache.archives" "$system/tmp/debs/amd64" "$system/tmp/debs/armhf"
    cp "$cache.archives"/. -rt "$system/var/cache/apt/archives/"
    cp "${amd64_debs[@]}" "$system/tmp/debs/amd64/"
    cp "${armhf_debs[@]}" "$system/tmp/debs/armhf/"
    cp tests/package/with-publisher.sh "$system/tmp/"
    # The system's paths of files that match PATTERNs (given relative to it).
    inside() { (cd "$system" && for pattern; do compgen -G "$pattern" | sed 's|^|/|'; done); }
    in_system() { tests/package/in-chroot.sh "$system" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
    in_system apt-get -qq -o Acquire::Languages=none update
    mapfile -t ours < <(inside 'tmp/debs/amd64/*.deb')
    in_system apt-get -qq -y install "${ours[@]}" >"$tree/apt-$release.log" 2>&1 ||
        { cat "$tree/apt-$release.log"; echo "$label: apt did not install the packages"; exit 1; }
    echo "$label: apt installed ${packages[*]} with $(grep -c '^Unpacking' "$tree/apt-$release.log") packages in all"
    ls "$system$python_package"/__pycache__/__init__.cpython-3*.pyc >/dev/null ||
        { echo "$label: python3-tavoshm's postinst compiled no tavoshm/__pycache__/__init__.cpython-3*.pyc"; exit 1; }
    tests/package/in-root.sh chroot "$system" "$version" "$label"
    installed=("${packages[@]}")
    if [ "$release" = bullseye ]; then
        # The armhf library and its development package beside the amd64 ones.
        in_system dpkg --add-architecture armhf
        # The armhf lists that the build's root fetched: apt finds them current.
        cp "$roots"/bullseye-armhf-build.apt/lists/*_binary-armhf_Packages* "$system/var/lib/apt/lists/" 2>/dev/null || true
        in_system apt-get -qq -o Acquire::Languages=none update
        mapfile -t ours < <(inside 'tmp/debs/armhf/libtavoshm_*.deb' 'tmp/debs/armhf/libtavoshm-dev_*.deb')
        in_system apt-get -qq -y install "${ours[@]}" \
            >"$tree/apt-$release-armhf.log" 2>&1 ||
            { cat "$tree/apt-$release-armhf.log"; echo "$label: apt did not install the armhf library beside"; exit 1; }
        for package in libtavoshm libtavoshm-dev; do
            for arch in amd64 armhf; do
                in_system dpkg-query -W -f='${Status}\n' "$package:$arch" | grep -qx "install ok installed" ||
                    { echo "$label: $package:$arch is not installed beside the other"; exit 1; }
            done
        done
        for library in x86_64-linux-gnu arm-linux-gnueabihf; do
            [ -f "$system/usr/lib/$library/libtavoshm.so" ] && [ -f "$system/usr/lib/$library/pkgconfig/tavoshm.pc" ] ||
                { echo "$label: no libtavoshm.so or tavoshm.pc in usr/lib/$library"; exit 1; }
        done
        expect_output "$label: the amd64 tools beside the armhf library" "6144,6148" \
            tests/package/in-chroot.sh "$system" /tmp/with-publisher.sh tavoshm-publisher -- tavoshm read 6144 2
        echo "$label: libtavoshm and libtavoshm-dev of amd64 and armhf installed side by side"
        installed+=(libtavoshm:armhf libtavoshm-dev:armhf)
    fi
    files=$(files_of_packages "${amd64_debs[@]}" "${armhf_debs[@]}")
    in_system apt-get -qq -y remove "${installed[@]}" >/dev/null
    # A package without conffiles or postrm is gone after its removal: dpkg
    # purges what is left.
    in_system dpkg --purge "${installed[@]}" >/dev/null 2>&1
    left=()
    while read -r name; do
        status=$(in_system dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null || true)
        [ -z "$status" ] || [ "$status" = "un " ] || left+=("package $name ($status)")
    done < <(printf '%s\n' "${installed[@]}")
    while read -r file; do [ ! -e "$system$file" ] || left+=("$file"); done <<<"$files"
    [ ! -e "$system$python_package" ] || left+=("$python_package $(cd "$system" && find "${python_package#/}" | xargs)")
    ! in_system ldconfig -p | grep -q libtavoshm || left+=("libtavoshm in the ld.so cache")
    [ ${#left[@]} -eq 0 ] || { printf "$label: left after the purge: %s\n" "${left[@]}"; exit 1; }
    echo "$label: removed and purged: no package, file, byte-compiled module or ld.so cache entry left"
    # The service packages' maintainer scripts, from an upgrade of the previous release to a purge.
    tests/package/services.sh "$system" "$version" "$previous" "$label" \
        "$tree"/debian11-amd64/packages/libtavoshm_*.deb "${service_debs[@]}"
    cp -n "$system"/var/cache/apt/archives/*.deb "$cache.archives/" 2>/dev/null || true
    rm -rf "$system"
done

echo "-- Debian armhf: apt's resolver takes the packages; unpacked with their dependencies, under qemu-arm"
# The root's C library's own version (libc.so.6 prints it when run).
c_library_version() {
    qemu-arm -L "$1" "$(find "$1" -name libc.so.6 -path '*arm-linux-gnueabihf*' | head -n1)" |
        sed -n 's/.*release version \([0-9.]*\)\..*/\1/p'
}
# A client built against a root's C library and the packages in it, as the
# device's own compiler would build it.
build_in_root() {
    local root=$1 output=$2 input=$3
    arm-linux-gnueabihf-gcc --sysroot="$root" -nostdinc -isystem "$(arm-linux-gnueabihf-gcc -print-file-name=include)" \
        -isystem "$root/usr/include/arm-linux-gnueabihf" -isystem "$root/usr/include" \
        -B"$root/usr/lib/arm-linux-gnueabihf/" -L"$root/usr/lib/arm-linux-gnueabihf" -o "$output" "$input" -ltavoshm
}
for release in bullseye bookworm; do
    label="Debian ${number[$release]} armhf"
    root=$roots/packages-$release-armhf
    root_ready "armhf-$release"
    echo "$label root, C library $(c_library_version "$root")"
    tests/package/in-root.sh qemu-arm "$root" "$version" "$label"
    readme_c_example >"$tree/client-$release.c"
    build_in_root "$root" "$tree/client-$release" "$tree/client-$release.c"
    expect_output "$label: the README's C example, built against the root" "$expected_example_output" \
        with_region qemu-arm -L "$root" "$root/usr/bin/tavoshm-publisher" -- qemu-arm -L "$root" "$tree/client-$release"
done
