// Google Benchmark: each operation as "<operation>/own" through the library,
// "<operation>/peer" the competent peer's way and "<operation>/baseline" the
// plain way, in one run. bench/run.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "workload.h"

int main(int argc, char** argv) {
    if (!bench::set_up()) return 1;
    for (const bench::Operation& operation : bench::operations()) {
        for (const char* side : {"own", "peer", "baseline"}) {
            const bench::Call call = bench::side(operation, side);
            const std::string name = std::string(operation.name) + "/" + side;
            benchmark::RegisterBenchmark(name.c_str(), [call](benchmark::State& state) {
                for (auto _ : state) call();
            });
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
