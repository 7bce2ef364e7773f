// shm_write over arbitrary write texts, offsets and counts, in any locale
// and rounding mode: the fields that the offset, the count and the items
// name get the C library's reading of their own item (or keep their value
// when it holds no number), and no other byte of the region changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_items.h"
#include "fuzz_region.h"
#include "tavoshm.h"

using namespace tavoshm;
using namespace tavoshm::fuzz;

namespace {

constexpr int integer_bank = 6144, real_bank = 7168, past_the_banks = 9216;

int choose_addr(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
    case 0: return data.ConsumeIntegral<int>();
    case 1: return data.ConsumeIntegralInRange(integer_bank - 8, past_the_banks + 8);
    case 2: return data.ConsumeIntegralInRange(real_bank - 16, real_bank + 16);
    default: return data.ConsumeIntegralInRange(integer_bank, past_the_banks - 1);
    }
}

int choose_count(FuzzedDataProvider& data) {
    return data.ConsumeBool() ? data.ConsumeIntegral<int>() : data.ConsumeIntegralInRange(-2, 300);
}

// The region as it must be after the write, computed from the bytes before.
std::vector<unsigned char> expected_region(const std::vector<unsigned char>& before, int addr, int count,
                                           const char* text) {
    std::vector<unsigned char> after = before;
    if (addr < integer_bank || addr >= past_the_banks || count <= 0) return after;
    const bool reals = addr >= real_bank;
    const int base = reals ? real_bank : integer_bank, width = reals ? 8 : 4;
    const int k0 = (addr - base) / width;
    const long long k_end = std::min<long long>(256, static_cast<long long>(k0) + count);
    const std::vector<std::string> items = split_items(text);
    for (long long k = k0; k < k_end && k - k0 < static_cast<long long>(items.size()); ++k) {
        const std::string& item = items[k - k0];
        unsigned char* field = after.data() + base + width * k;
        if (reals) {
            if (const auto value = real_item(item)) memcpy(field, &*value, 8);
        } else if (const auto value = int_item(item)) {
            memcpy(field, &*value, 4);
        }
    }
    return after;
}

void report_difference(const std::vector<unsigned char>& expected, int addr, int count, const char* text) {
    if (memcmp(region, expected.data(), region_size) == 0) return;  // the byte loop only to name the first difference
    for (int at = 0; at < region_size; ++at)
        if (region[at] != expected[at])
            finding("shm_write changed the wrong bytes",
                    "at " + std::to_string(at) + " after shm_write(" + std::to_string(addr) + ", " +
                        std::to_string(count) + ", \"" + text + "\")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const Conditions conditions(data.ConsumeIntegral<std::uint8_t>());
    const int addr = choose_addr(data);
    const int count = choose_count(data);
    memset(region, data.ConsumeIntegral<std::uint8_t>(), region_size);
    const std::string text = data.ConsumeRemainingBytesAsString();

    const std::vector<unsigned char> before(region, region + region_size);
    const std::vector<unsigned char> expected = expected_region(before, addr, count, text.c_str());
    const int status = shm_write(addr, count, text.c_str());
    if (status != (addr >= integer_bank && addr < past_the_banks ? 0 : 1)) finding("shm_write result", std::to_string(status));
    report_difference(expected, addr, count, text.c_str());
    return 0;
}
