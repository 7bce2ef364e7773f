#!/usr/bin/env bash
# The fuzz targets (libFuzzer with the address and undefined-behaviour
# sanitizers), each run for a bounded time from the committed seeds, all at
# once. Any finding fails the stage; its input is kept under build/fuzz/.
# TAVOSHM_FUZZ_SECONDS sets each target's time (default 15).
set -euo pipefail
cd "$TAVOSHM_ROOT"
seconds=${TAVOSHM_FUZZ_SECONDS:-15}
targets=(fuzz_read fuzz_write fuzz_sys_write fuzz_stradd fuzz_args fuzz_escape fuzz_mqtt_write fuzz_http_body fuzz_field_map
         fuzz_modbus)

# The targets enter a private /dev/shm as the test main does; where none can
# be had, the stage skips and says so in run-all.sh's report of skips.
probe=0
why=$(tests/support/private-shm.sh true 2>&1) || probe=$?
if [ $probe -eq 77 ]; then
    echo "fuzz targets: $why" | tee -a "${TAVOSHM_SKIP_REPORT:-/dev/null}"
    exit 0
elif [ $probe -ne 0 ]; then
    echo "fuzz targets: no private /dev/shm: $why"
    exit 1
fi

cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build build/fuzz -j "$TAVOSHM_JOBS"

cd build/fuzz
pids=()
for target in "${targets[@]}"; do
    seeds=$TAVOSHM_ROOT/tests/fuzz/corpus/${target#fuzz_}
    rm -rf "work-$target" && mkdir -p "work-$target" "findings-$target"
    ./"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="findings-$target/" "work-$target" "$seeds" >"$target.log" 2>&1 &
    pids+=($!)
done
failed=0
for n in "${!targets[@]}"; do
    target=${targets[$n]}
    if wait "${pids[$n]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$target.log")
        echo "$target: ${runs:-?} runs in ${seconds} s, no finding"
    else
        echo "$target: FINDING (input in build/fuzz/findings-$target/)"
        grep -a -E 'FINDING|runtime error|ERROR: AddressSanitizer|SUMMARY|no private /dev/shm' "$target.log" | head -5
        failed=1
    fi
done
exit $failed
