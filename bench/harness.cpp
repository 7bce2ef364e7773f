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

// Seconds per call: the best of five rounds of at least 0.1 s each.
double per_call(void (*call)()) {
    long calls = 1;
    for (;;) {
        const double start = now();
        measured_calls(call, calls);
        if (now() - start >= 0.1) break;
        calls *= 2;
    }
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const double start = now();
        measured_calls(call, calls);
        const double seconds = (now() - start) / static_cast<double>(calls);
        if (seconds < best) best = seconds;
    }
    return best;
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
        const double own = per_call(operation.own), baseline = per_call(operation.baseline);
        printf("%-20s %14.3f %14.3f %8.3f\n", operation.name, own * 1e6, baseline * 1e6, own / baseline);
    }
    return 0;
}
