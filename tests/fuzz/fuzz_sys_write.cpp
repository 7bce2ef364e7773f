// shm_sys_write over arbitrary write system_texts, offsets and counts: only the two
// groups are accepted; text items keep at most their last 31 bytes with a
// NUL and the rest of the field as it was; integer items as "%d", the u16
// fields modulo 65536; no other byte of the region changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "fuzz_items.h"
#include "fuzz_region.h"
#include "tavoshm.h"

using namespace tavoshm;
using namespace tavoshm::fuzz;

namespace {

constexpr int system_texts = 2048, text_width = 32, system_int = 2112, u16_run = 2116;

void choose_pair(FuzzedDataProvider& data, int* addr, int* count) {
    switch (data.ConsumeIntegralInRange(0, 4)) {
    case 0: *addr = data.ConsumeIntegral<int>(); *count = data.ConsumeIntegral<int>(); return;
    case 1: *addr = data.ConsumeIntegralInRange(2040, 2150); *count = data.ConsumeIntegralInRange(-1, 14); return;
    case 2: case 3: *addr = system_texts; *count = 3; return;
    default: *addr = u16_run; *count = 12; return;
    }
}

void store_text(unsigned char* field, const std::string& item) {
    const std::string kept = item.size() < text_width ? item : item.substr(item.size() - (text_width - 1));
    memcpy(field, kept.c_str(), kept.size() + 1);
}

std::vector<unsigned char> expected_region(std::vector<unsigned char> after, int addr, int count, const char* text) {
    const std::vector<std::string> items = split_items(text);
    if (addr == system_texts && count == 3) {
        store_text(after.data() + system_texts, items[0]);
        if (items.size() > 1) store_text(after.data() + system_texts + text_width, items[1]);
        if (items.size() > 2)
            if (const auto value = int_item(items[2])) memcpy(after.data() + system_int, &*value, 4);
    } else if (addr == u16_run && count == 12) {
        for (std::size_t k = 0; k < 12 && k < items.size(); ++k)
            if (const auto value = int_item(items[k])) {
                const auto low = static_cast<std::uint16_t>(*value);
                memcpy(after.data() + u16_run + 2 * k, &low, 2);
            }
    }
    return after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    int addr, count;
    choose_pair(data, &addr, &count);
    memset(region, data.ConsumeIntegral<std::uint8_t>(), region_size);
    const std::string text = data.ConsumeRemainingBytesAsString();

    const std::vector<unsigned char> expected =
        expected_region(std::vector<unsigned char>(region, region + region_size), addr, count, text.c_str());
    const bool accepted = (addr == system_texts && count == 3) || (addr == u16_run && count == 12);
    const int status = shm_sys_write(addr, count, text.c_str());
    if (status != (accepted ? 0 : 1)) finding("shm_sys_write result", std::to_string(status));
    for (int at = 0; memcmp(region, expected.data(), region_size) != 0 && at < region_size; ++at)
        if (region[at] != expected[at])
            finding("shm_sys_write changed the wrong bytes", "at " + std::to_string(at) + " after (" +
                                                                 std::to_string(addr) + ", " + std::to_string(count) + ")");
    return 0;
}
