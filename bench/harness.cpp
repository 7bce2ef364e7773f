// A self-timed harness for targets without Google Benchmark (the ARM build
// under qemu-arm), and a fixed number of calls for callgrind.
//   harness                        times every operation, prints ratios
//   harness --list                 names the operations
//   harness OPERATION own|baseline|peer CALLS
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

// Seconds per call of each of `n` sides: the best of nine rounds each,
// taken in turns, so that a busy machine slows all alike.
void per_call(const bench::Call* calls, int n, double* seconds) {
    long rounds[3];
    for (int k = 0; k < n; ++k) {
        rounds[k] = calls_per_round(calls[k]);
        seconds[k] = 1e9;
    }
    for (int round = 0; round < 9; ++round) {
        for (int k = 0; k < n; ++k) {
            const double t = round_seconds(calls[k], rounds[k]);
            if (t < seconds[k]) seconds[k] = t;
        }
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
            const bench::Call call = bench::side(operation, argv[2]);
            if (!call) break;
            measured_calls(call, atol(argv[3]));
            return 0;
        }
        fprintf(stderr, "no operation %s with a side %s\n", argv[1], argv[2]);
        return 2;
    }
    printf("%-20s %10s %10s %10s %8s %8s\n", "operation", "own (us)", "peer", "baseline", "/peer", "/base");
    for (const bench::Operation& operation : bench::operations()) {
        const bench::Call calls[] = {operation.own, operation.peer, operation.baseline};
        double t[3];
        per_call(calls, 3, t);
        printf("%-20s %10.3f %10.3f %10.3f %8.3f %8.3f\n", operation.name, t[0] * 1e6, t[1] * 1e6, t[2] * 1e6,
               t[0] / t[1], t[0] / t[2]);
    }
    return 0;
}
