// splitmix64: fast, and the same sequence on every target and run, so a
// sample that fails is found again from its seed.
#pragma once

#include <cstdint>

namespace tavoshm::test {

struct Random {
    std::uint64_t state;

    explicit Random(std::uint64_t seed) : state(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return below(100) < percent; }
};

}  // namespace tavoshm::test
