#!/usr/bin/env bash
# Builds the benchmarks and prints, for every operation, the library's cost
# per call beside the competent peer's and the plain baseline's (see
# bench/workload.h), and their ratios.
#   bench/run.sh goals     one line per row of the goal table below: its
#                          cost, its yardstick's, their ratio and the goal
#   bench/run.sh [host]    Google Benchmark on this machine
#   bench/run.sh callgrind instructions per call on this machine (valgrind)
#   bench/run.sh arm       guest instructions per call of the harness,
#                          cross-built for 32-bit ARM, under qemu-arm with a
#                          counting plugin
#   bench/run.sh arm-time  the self-timed harness under qemu-arm (emulated
#                          times: only the ratios mean something)
#   bench/run.sh clients   what the CLI and the Python module cost a caller
#                          (bench/client_start.py), in instructions, beside
#                          their baselines and goals
#   bench/run.sh web       the web view's rows beside their goals: browser CPU
#                          with the page against about:blank, bytes of a
#                          first load and a reload, the idle server's CPU
#                          (bench/web_bench.py; chromium, chromium-driver)
#   bench/run.sh all       host, callgrind and arm in turn
#   bench/run.sh against REV
#                          instructions per call of the library at git
#                          revision REV beside this tree's, host (callgrind)
#                          and ARM, each with its own workload, in one run
# Each binary makes a private /dev/shm for its stand-in region (root, or
# unprivileged user namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TAVOSHM_JOBS:-$(( $(nproc) < 5 ? $(nproc) : 5 ))}  # other builds share the machine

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
print(f"{'operation':<20} {'own':>12} {'peer':>12} {'baseline':>12} {'/peer':>8} {'/baseline':>9}")
for name in dict.fromkeys(n.rsplit("/", 1)[0] for _, n, _ in medians):
    own, peer, base = (median[f"{name}/{side}"] for side in ("own", "peer", "baseline"))
    print(f"{name:<20} {own / 1000:>9.3f} us {peer / 1000:>9.3f} us {base / 1000:>9.3f} us {own / peer:>8.3f} {own / base:>9.3f}")
PY
    rm -f "$json"
}

# Host instructions per call of one side of an operation (callgrind counts
# only inside measured_calls).
host_instructions() {  # OPERATION own|peer|baseline [TREE]
    local calls=200
    valgrind --tool=callgrind --toggle-collect=measured_calls --callgrind-out-file=/dev/null \
        "${3:-$root/build/bench}/bench/harness" "$1" "$2" $calls 2>&1 |
        awk -v c=$calls '/Collected :/ { printf "%.0f\n", $NF / c }'
}

# Prints a table of sides per operation: instructions of each, and the
# library's against the peer and the baseline.
print_sides() {  # COUNTER
    printf '%-20s %12s %12s %12s %8s %8s\n' operation own peer baseline /peer /baseline
    for operation in $("$root/build/bench/bench/harness" --list); do
        local own peer base
        own=$("$1" "$operation" own)
        peer=$("$1" "$operation" peer)
        base=$("$1" "$operation" baseline)
        awk -v n="$operation" -v o="$own" -v p="$peer" -v b="$base" \
            'BEGIN { printf "%-20s %12d %12d %12d %8.3f %8.3f\n", n, o, p, b, o / p, o / b }'
    done
}

callgrind() {
    build "$root/build/bench"
    print_sides host_instructions
}

build_arm() {
    build "$root/build/bench-arm" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake"
}

# Guest instructions per call of one side of an operation: the difference of
# two runs that differ only in their number of calls, so that start-up and
# set-up cancel out.
arm_instructions() {  # OPERATION own|peer|baseline [TREE]
    local counts=() calls
    for calls in 100 300; do
        counts+=("$(qemu-arm -L /usr/arm-linux-gnueabihf -plugin "$root/build/bench/bench/count_insns.so" \
            "${3:-$root/build/bench-arm}/bench/harness" "$1" "$2" $calls 2>&1 |
            sed -n 's/^guest instructions: //p')")
    done
    echo $(((counts[1] - counts[0]) / 200))
}

arm() {
    build "$root/build/bench"  # the counting plugin
    build_arm
    print_sides arm_instructions
}

# The goals, one row each: a name, the most that its ratio may be, and a
# measure that builds what it needs and prints one line "WHAT COST YARDSTICK"
# for each thing it measures, in any unit. Front ends add their rows here.
goal_rows=(
    "library-host 0.5 library_host"
    "library-arm 0.5 library_arm"
)

# Every operation of the harness: the library's instructions against the
# competent peer's.
library_host() {
    build "$root/build/bench"
    for operation in $("$root/build/bench/bench/harness" --list); do
        echo "$operation $(host_instructions "$operation" own) $(host_instructions "$operation" peer)"
    done
}

library_arm() {
    build "$root/build/bench"
    build_arm
    for operation in $("$root/build/bench/bench/harness" --list); do
        echo "$operation $(arm_instructions "$operation" own) $(arm_instructions "$operation" peer)"
    done
}

goals() {
    printf '%-34s %12s %12s %7s %7s %s\n' row cost yardstick ratio goal met
    local row name goal measure what cost yardstick
    for row in "${goal_rows[@]}"; do
        read -r name goal measure <<<"$row"
        "$measure" | while read -r what cost yardstick; do
            awk -v n="$name $what" -v c="$cost" -v y="$yardstick" -v g="$goal" 'BEGIN {
                r = c / y
                printf "%-34s %12s %12s %7.3f %7s %s\n", n, c, y, r, "<= " g, r <= g ? "yes" : "NO" }'
        done
    done
}

# The library at REV (its sources from git, built under build/) beside this
# tree's: each side's own workload, which the two revisions must share.
against() {  # REV
    local revision=$1 sources=$root/build/bench-source-$1
    rm -rf "$sources" && mkdir -p "$sources"
    git -C "$root" archive "$revision" | tar -x -C "$sources"
    build "$root/build/bench"
    build_arm
    (root=$sources build "$root/build/bench-at-$revision")
    (root=$sources build "$root/build/bench-arm-at-$revision" -DCMAKE_TOOLCHAIN_FILE="$sources/cmake/arm-linux-gnueabihf.cmake")
    printf '%-20s %12s %12s %8s %12s %12s %8s\n' operation "host $revision" "host now" change "ARM $revision" "ARM now" change
    for operation in $("$root/build/bench/bench/harness" --list); do
        local host_before host_now arm_before arm_now
        host_before=$(host_instructions "$operation" own "$root/build/bench-at-$revision")
        host_now=$(host_instructions "$operation" own)
        arm_before=$(arm_instructions "$operation" own "$root/build/bench-arm-at-$revision")
        arm_now=$(arm_instructions "$operation" own)
        awk -v n="$operation" -v hb="$host_before" -v hn="$host_now" -v ab="$arm_before" -v an="$arm_now" \
            'BEGIN { printf "%-20s %12d %12d %+7.1f%% %12d %12d %+7.1f%%\n", n, hb, hn, 100 * (hn - hb) / hb, ab, an, 100 * (an - ab) / ab }'
    done
}

arm_time() {
    build_arm
    qemu-arm -L /usr/arm-linux-gnueabihf "$root/build/bench-arm/bench/harness"
}

clients() {
    cmake -S "$root" -B "$root/build/bench-clients" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build/bench-clients" -j "$jobs" --target tavoshm_cli tavoshm_publisher >/dev/null
    "$root/tests/support/private-shm.sh" python3 "$root/bench/client_start.py" "$root/build/bench-clients" "$root/python"
}

case ${1:-host} in
goals) goals ;;
host) host ;;
clients) clients ;;
callgrind) callgrind ;;
arm) arm ;;
arm-time) arm_time ;;
web) /usr/bin/python3 "$root/bench/web_bench.py" ;;
against) against "${2:?usage: $0 against REV}" ;;
all) echo "== host (Google Benchmark)"; host; echo "== host (callgrind)"; callgrind; echo "== qemu-arm"; arm ;;
*) echo "usage: $0 [goals|host|callgrind|arm|arm-time|clients|web|all|against REV]" >&2; exit 2 ;;
esac
