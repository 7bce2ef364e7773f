#!/usr/bin/env bash
# The whole test suite in an address+undefined-behaviour sanitizer build
# (GCC), and what runs threads again in a thread sanitizer build (clang),
# where the attach tests make many first region calls at once. A sanitizer report fails the
# test that triggers it: in the test process through the runtime's exit
# code, in a forked child through the stderr the test checks.
set -euo pipefail
cd "$TAVOSHM_ROOT"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOSHM_SANITIZE=ON \
    "-DTAVOSHM_SANITIZE_FLAGS=-fsanitize=address,undefined;-fno-sanitize-recover=all;-fno-omit-frame-pointer" >/dev/null
cmake --build build/asan -j "$TAVOSHM_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    tests/support/run-ctest.sh build/asan

CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOSHM_SANITIZE=ON \
    "-DTAVOSHM_SANITIZE_FLAGS=-fsanitize=thread" >/dev/null
cmake --build build/tsan -j "$TAVOSHM_JOBS"
# The thread sanitizer of clang 14 cannot place its shadow under a kernel's
# widest address randomisation; without randomisation (for these processes
# only) it always can.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
# Only what runs threads: the library's tests and the threaded front ends
# (the web server, the bridge with libmosquitto). The single-threaded tools,
# the exactness tests and the documentation ran under the address
# sanitizer above; the thread sanitizer has nothing to find in them.
TSAN_OPTIONS=halt_on_error=1 \
    TAVOSHM_CTEST_EXCLUDE='_exactness$|^tools_(cli|python|fields|demo|needed_libraries|record)$|^tools_liveness_(Cli|Python|Rules)$|^tools_modbus_|^docs$|^example_|_client$' \
    tests/support/run-ctest.sh build/tsan "${norandom[@]}"
