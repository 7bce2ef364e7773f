#!/usr/bin/env bash
# The installed tree, as the README tells a new user to make and use it:
# - a fresh copy of the tracked sources built with the README's first build
#   commands where GoogleTest's sources are missing (the tests are left out);
# - installed to a prefix of its own, staged with DESTDIR, and packed by
#   CPack into an archive that is unpacked and then moved: each tree's tools
#   run, its pkg-config file names the tree's own folders, and a pkg-config
#   and a find_package client build against it and run;
# - the Python package pip-installed into a fresh virtual environment of the
#   system Python, and the Python tests run against the installed module.
set -euo pipefail
cd "$TAVOSHM_ROOT"
source=$PWD
tree=$PWD/build/package
version=$(cat VERSION)
rm -rf "$tree"
mkdir -p "$tree/fresh"
fail() { echo "$*"; exit 1; }

echo "-- a fresh copy, the README's first build commands, no GoogleTest"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z | xargs -0 cp -P --parents -t "$tree/fresh"
else
    tar -c --exclude=./build . | tar -x -C "$tree/fresh"
fi
mapfile -t readme_build < <(sed -n '/^## Build and install/,/^## /p' README.md | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d')
[[ "${readme_build[0]}" == "cmake -S . -B build "* && "${readme_build[1]}" == "cmake --build build" ]] ||
    fail "the README's first build commands are not '${readme_build[0]}' and '${readme_build[1]}'"
cd "$tree/fresh"
# A machine without the googletest package: its sources are not where the build looks.
configured=$(eval "${readme_build[0]} -DTAVOSHM_GOOGLETEST_DIR=/nonexistent")
grep "No GoogleTest sources in /nonexistent: the tests are left out" <<<"$configured" ||
    fail "no word that the tests are left out: $configured"
eval "${readme_build[1]} -j $TAVOSHM_JOBS"
built=$tree/fresh/build
cd "$source"

# Checks an installed tree whose prefix now lies at PREFIX, with pkg-config
# run with the settings given (NAME=VALUE...): its files, its tool, what
# pkg-config says, and a client of each kind built against it.
check_tree() {
    local what=$1 prefix=$2 work=$tree/clients/$1
    shift 2
    echo "-- $what"
    for file in bin/tavoshm bin/tavoshm-publisher include/tavoshm.h lib/libtavoshm.so lib/pkgconfig/tavoshm.pc \
                lib/cmake/tavoshm/tavoshmConfig.cmake lib/cmake/tavoshm/tavoshmConfigVersion.cmake \
                lib/cmake/tavoshm/tavoshmTargets.cmake share/man/man1/tavoshm.1.gz \
                share/man/man1/tavoshm-publisher.1.gz share/doc/tavoshm/LICENSE; do
        [ -e "$prefix/$file" ] || fail "$what: no $file"
    done
    # The tools find the library of their own tree, wherever it lies.
    [ "$(env -u LD_LIBRARY_PATH "$prefix/bin/tavoshm" version)" = "0,0,0,2" ] || fail "$what: tavoshm version"
    man -l -P cat "$prefix/share/man/man1/tavoshm.1.gz" 2>/dev/null | grep -q "^NAME" || fail "$what: man page"
    # The bridge, built where libmosquitto is found (this stage's packages bring it).
    [ -e "$prefix/bin/tavoshm-mqtt" ] && [ -e "$prefix/share/man/man1/tavoshm-mqtt.1.gz" ] || fail "$what: no bridge"
    [[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/tavoshm-mqtt" --version)" == $'tavoshm-mqtt '*$'\nlibtavoshm 0,0,0,2\n'* ]] ||
        fail "$what: tavoshm-mqtt --version"
    # The Modbus server, built where libmodbus is found (10-host-modbus.packages brings it).
    [ -e "$prefix/bin/tavoshm-modbus" ] && [ -e "$prefix/share/man/man1/tavoshm-modbus.1.gz" ] ||
        fail "$what: no Modbus server"
    [[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/tavoshm-modbus" --version)" == $'tavoshm-modbus '*$'\nlibtavoshm 0,0,0,2\n'* ]] ||
        fail "$what: tavoshm-modbus --version"

    local flags
    flags=$(env PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$@" pkg-config --cflags --libs tavoshm)
    echo "pkg-config tavoshm: $flags"
    [[ "$flags" =~ -I([^ ]+)\ +-L([^ ]+)\ +-ltavoshm ]] || fail "$what: pkg-config gave '$flags'"
    [ "$(realpath "${BASH_REMATCH[1]}")" = "$(realpath "$prefix/include")" ] &&
        [ "$(realpath "${BASH_REMATCH[2]}")" = "$(realpath "$prefix/lib")" ] ||
        fail "$what: pkg-config names folders outside $prefix"
    mkdir -p "$work"
    # shellcheck disable=SC2086  # the flags are words
    cc -std=c99 -Wall -Wextra -Werror tests/package/consumer.c -o "$work/consumer" $flags
    [ "$(env LD_LIBRARY_PATH="$prefix/lib" "$work/consumer")" = "0,0,0,2" ] || fail "$what: pkg-config client"

    cmake -S tests/package -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    [ "$("$work/cmake/consumer")" = "0,0,0,2" ] || fail "$what: find_package client"
    echo "$what: tools, man page, pkg-config and find_package clients: ok"
}

cmake --install "$built" --prefix "$tree/elsewhere" >/dev/null
check_tree "an install to a prefix of its own" "$tree/elsewhere"

DESTDIR=$tree/stage cmake --install "$built" >/dev/null
check_tree "a DESTDIR staged tree" "$tree/stage/usr/local"
check_tree "a DESTDIR staged tree, with PKG_CONFIG_SYSROOT_DIR" "$tree/stage/usr/local" PKG_CONFIG_SYSROOT_DIR="$tree/stage"

(cd "$built" && cpack -G TGZ -B "$tree/cpack" >/dev/null)
archive=$(ls "$tree"/cpack/*.tar.gz)
echo "$(basename "$archive"): $(tar -tzf "$archive" | wc -l) entries"
mkdir -p "$tree/unpacked" "$tree/moved"
tar -xzf "$archive" -C "$tree/unpacked"
mv "$tree/unpacked"/* "$tree/moved/tavoshm"
check_tree "the CPack archive, unpacked and moved" "$tree/moved/tavoshm"

echo "-- the pkg-config file of a /usr install: the system's own folders, which pkg-config leaves out"
cmake -S "$tree/fresh" -B "$tree/usr" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DTAVOSHM_GOOGLETEST_DIR=/nonexistent >/dev/null
flags=$(PKG_CONFIG_PATH="$tree/usr" pkg-config --cflags --libs tavoshm | xargs)
[ "$flags" = "-ltavoshm" ] || fail "the pkg-config file of a /usr install gives '$flags', not '-ltavoshm'"
echo "pkg-config tavoshm of a /usr install: $flags"

echo "-- the Python package in a fresh virtual environment of the system Python"
# Built from a copy: the build leaves its folders beside the sources.
cp -rL python "$tree/python"
venv=$tree/venv
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --quiet --no-build-isolation --no-index --no-deps "$tree/python"
installed=$(cd / && env -u PYTHONPATH "$venv/bin/python" -c 'import tavoshm; print(tavoshm.__file__)')
# A package, so that its type stubs come with the py.typed marker.
[[ "$installed" == "$venv"/lib/python3*/site-packages/tavoshm/__init__.py ]] || fail "the venv imports tavoshm from $installed"
for typed in __init__.pyi py.typed; do
    [ -f "$(dirname "$installed")/$typed" ] || fail "pip installed no tavoshm/$typed"
done
# The install rule of the Debian package lays it out the same, byte for byte.
DESTDIR=$tree/python-rule cmake --install "$built" --component python >/dev/null
diff -r -x __pycache__ "$(dirname "$installed")" "$tree"/python-rule/usr/local/lib/python3/dist-packages/tavoshm ||
    fail "cmake's python component differs from what pip installed"
echo "cmake's python component: the package pip installs, $(ls "$(dirname "$installed")" | grep -vx __pycache__ | xargs)"
# A type checker takes the package's stubs (PEP 561), for Debian 11's Python too.
mypy --python-executable "$venv/bin/python" --python-version 3.9 --strict --cache-dir "$tree/mypy-cache" \
    tests/package/typed_client.py || fail "mypy did not pass a typed client of the pip-installed package"
metadata=$(dirname "$(dirname "$installed")")/tavoshm-$version.dist-info
[ -e "$metadata/LICENSE" ] || fail "no $metadata/LICENSE: the package's version is not $version, or it lacks the license"
status=0
env TAVOSHM_LIBRARY="$built/src/libtavoshm.so" TAVOSHM_TOOL="$built/tools/cli/tavoshm" \
    TAVOSHM_PUBLISHER="$built/tools/publisher/tavoshm-publisher" PYTHONPATH="$source/tests/tools" \
    tests/support/private-shm.sh "$venv/bin/python" -B tests/tools/test_python.py 2>"$tree/python-tests.log" ||
    status=$?
if [ $status -eq 77 ]; then
    echo "python package: $(cat "$tree/python-tests.log")" | tee -a "${TAVOSHM_SKIP_REPORT:-/dev/null}"
elif [ $status -ne 0 ]; then
    cat "$tree/python-tests.log"
    fail "the Python tests failed against the installed package"
else
    echo "tavoshm $version from $installed: $(tail -n 3 "$tree/python-tests.log" | tr '\n' ' ')"
fi
