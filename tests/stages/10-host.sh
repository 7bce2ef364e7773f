#!/usr/bin/env bash
# The host build and its test suite.
set -euo pipefail
cd "$TAVOSHM_ROOT"
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j "$TAVOSHM_JOBS"
tests/support/run-ctest.sh build/host
