// A stand-in for the publisher: creates "/shm_tavo" in the private /dev/shm,
// sizes it, and places bytes at offsets itself, never through the library,
// so that the library's reads and writes are checked against independent
// bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "private_shm.h"

namespace tavoshm::test {

inline constexpr int region_bytes = 18848;
inline constexpr char object_path[] = "/dev/shm/shm_tavo";

class Publisher {
public:
    // The object of this process, created zeroed on first use and kept for
    // the process's life (the library stays bound to the object it mapped).
    static Publisher& region();

    template <typename T>
    void put(int offset, T value) { std::memcpy(bytes_ + offset, &value, sizeof value); }

    template <typename T>
    T get(int offset) const {
        T value;
        std::memcpy(&value, bytes_ + offset, sizeof value);
        return value;
    }

    void put_bytes(int offset, const void* data, std::size_t n) { std::memcpy(bytes_ + offset, data, n); }
    void put_text(int offset, const std::string& text) { put_bytes(offset, text.c_str(), text.size() + 1); }
    void fill(unsigned char byte) { std::memset(bytes_, byte, region_bytes); }
    unsigned char* bytes() { return bytes_; }

private:
    explicit Publisher(unsigned char* bytes) : bytes_(bytes) {}
    unsigned char* bytes_;
};

// Base fixture of region tests: skips without a private /dev/shm, and hands
// each test a zeroed region.
class RegionTest : public testing::Test {
protected:
    void SetUp() override {
        if (!have_private_shm()) GTEST_SKIP() << "no private /dev/shm: " << private_shm_problem();
        Publisher::region().fill(0);
    }
    Publisher& region() { return Publisher::region(); }
};

}  // namespace tavoshm::test
