#!/usr/bin/env bash
# Builds the benchmarks and prints, for every operation, the library's time
# per call beside the plain baseline's and their ratio.
#   bench/run.sh [host]    Google Benchmark on this machine
#   bench/run.sh callgrind instructions per call on this machine (valgrind)
#   bench/run.sh arm       the self-timed harness, cross-built for 32-bit ARM,
#                          under qemu-arm (emulated times: only the ratios
#                          mean something)
#   bench/run.sh all       the three in turn
# Each binary makes a private /dev/shm for its stand-in region (root, or
# unprivileged user namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

build() {  # build DIR CMAKE-ARGS...
    local dir=$1
    shift
    cmake --no-warn-unused-cli -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOSHM_BUILD_BENCH=ON \
        -DTAVOSHM_BUILD_TESTS=OFF "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
}

host() {
    build "$root/build/bench"
    local json
    json=$(mktemp)
    "$root/build/bench/bench/region_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
        --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
    python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians = sorted((r["family_index"], r["run_name"], r["real_time"]) for r in runs if r.get("aggregate_name") == "median")
median = {name: time for _, name, time in medians}
print(f"{'operation':<20} {'own':>12} {'baseline':>12} {'ratio':>8}")
for name in dict.fromkeys(n.rsplit("/", 1)[0] for _, n, _ in medians):
    own, base = median[name + "/own"], median[name + "/baseline"]
    print(f"{name:<20} {own / 1000:>9.3f} us {base / 1000:>9.3f} us {own / base:>8.3f}")
PY
    rm -f "$json"
}

callgrind() {
    build "$root/build/bench"
    local harness=$root/build/bench/bench/harness calls=200
    printf '%-20s %14s %14s %8s\n' operation "own (Ir)" "baseline (Ir)" ratio
    for operation in $("$harness" --list); do
        local own base
        own=$(valgrind --tool=callgrind --toggle-collect=measured_calls --callgrind-out-file=/dev/null \
            "$harness" "$operation" own $calls 2>&1 | sed -n 's/.*Collected : //p')
        base=$(valgrind --tool=callgrind --toggle-collect=measured_calls --callgrind-out-file=/dev/null \
            "$harness" "$operation" baseline $calls 2>&1 | sed -n 's/.*Collected : //p')
        awk -v n="$operation" -v o="$own" -v b="$base" -v c=$calls \
            'BEGIN { printf "%-20s %14.0f %14.0f %8.3f\n", n, o / c, b / c, o / b }'
    done
}

arm() {
    build "$root/build/bench-arm" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm \
        -DCMAKE_C_COMPILER=arm-linux-gnueabihf-gcc -DCMAKE_CXX_COMPILER=arm-linux-gnueabihf-g++ \
        -DCMAKE_FIND_ROOT_PATH=/usr/arm-linux-gnueabihf -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
        -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
        -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
    qemu-arm -L /usr/arm-linux-gnueabihf "$root/build/bench-arm/bench/harness"
}

case ${1:-host} in
host) host ;;
callgrind) callgrind ;;
arm) arm ;;
all) echo "== host (Google Benchmark)"; host; echo "== host (callgrind)"; callgrind; echo "== qemu-arm"; arm ;;
*) echo "usage: $0 [host|callgrind|arm|all]" >&2; exit 2 ;;
esac
