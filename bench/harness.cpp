// A self-timed harness for targets without Google Benchmark (the ARM build
// under qemu-arm), and a fixed number of calls for callgrind.
//   harness                        times every operation, prints ratios
//   harness --list                 names the operations
//   harness OPERATION own|baseline CALLS
//                                  makes CALLS calls inside measured_calls,
//                                  for valgrind --toggle-collect=measured_calls
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "workload.h"

extern "C" __attribute__((noinline)) void measured_calls(void (*call)(), long calls) {
    for (long n = 0; n < calls; ++n) call();
}

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Enough calls for a round of at least 0.05 s.
long calls_per_round(void (*call)()) {
    long calls = 1;
    for (;;) {
        const double start = now();
        measured_calls(call, calls);
        if (now() - start >= 0.05) return calls;
        calls *= 2;
    }
}

double round_seconds(void (*call)(), long calls) {
    const double start = now();
    measured_calls(call, calls);
    return (now() - start) / static_cast<double>(calls);
}

// Seconds per call of the library and of the baseline: the best of nine
// rounds each, taken in turns, so that a busy machine slows both alike.
void per_call(const bench::Operation& operation, double* own, double* baseline) {
    const long own_calls = calls_per_round(operation.own), baseline_calls = calls_per_round(operation.baseline);
    *own = *baseline = 1e9;
    for (int round = 0; round < 9; ++round) {
        const double own_seconds = round_seconds(operation.own, own_calls);
        const double baseline_seconds = round_seconds(operation.baseline, baseline_calls);
        if (own_seconds < *own) *own = own_seconds;
        if (baseline_seconds < *baseline) *baseline = baseline_seconds;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (const bench::Operation& operation : bench::operations()) puts(operation.name);
        return 0;
    }
    if (!bench::set_up()) return 1;
    if (argc == 4) {
        for (const bench::Operation& operation : bench::operations()) {
            if (strcmp(operation.name, argv[1]) != 0) continue;
            measured_calls(strcmp(argv[2], "own") == 0 ? operation.own : operation.baseline, atol(argv[3]));
            return 0;
        }
        fprintf(stderr, "no operation %s\n", argv[1]);
        return 2;
    }
    printf("%-20s %14s %14s %8s\n", "operation", "own (us)", "baseline (us)", "ratio");
    for (const bench::Operation& operation : bench::operations()) {
        double own, baseline;
        per_call(operation, &own, &baseline);
        printf("%-20s %14.3f %14.3f %8.3f\n", operation.name, own * 1e6, baseline * 1e6, own / baseline);
    }
    return 0;
}
