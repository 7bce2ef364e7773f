// The MQTT bridge's handling of an incoming write (its topic and payload)
// over arbitrary messages: a topic under the prefix reaches a writer or
// gets an error result; the result is one line of UTF-8 text without
// controls (it is published and logged); no byte outside the writable
// groups ever changes, and none at all when the result is not "0".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "escape.h"
#include "fuzz_region.h"
#include "write_topics.h"
#include "writes.h"

using namespace tavoshm;
using namespace tavoshm::fuzz;

namespace {

constexpr char prefix[] = "t/dev";

std::string choose_topic(FuzzedDataProvider& data) {
    const std::string level = data.ConsumeRandomLengthString(40);
    switch (data.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::string(prefix) + "/write/" + level;
    case 1: return std::string(prefix) + "/sys-write/" + level;
    case 2: return std::string(prefix) + "/" + level;
    default: return level;
    }
}

bool writable(int offset) { return in_writable_group(offset); }

bool plain_line(const std::string& text) {
    if (!escape::is_utf8(text)) return false;
    for (const unsigned char byte : text)
        if (byte < 0x20 || byte == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const Conditions conditions(data.ConsumeIntegral<std::uint8_t>());
    memset(region, data.ConsumeIntegral<std::uint8_t>(), region_size);
    const std::string topic = choose_topic(data);
    const std::string payload = data.ConsumeRemainingBytesAsString();
    const std::vector<unsigned char> before(region, region + region_size);

    const std::optional<bridge::Addressed> target = bridge::addressed(prefix, topic);
    if (!target) {
        const bool under = topic.starts_with(std::string(prefix) + "/write/") ||
                           topic.starts_with(std::string(prefix) + "/sys-write/");
        if (under) finding("a write topic not taken", topic);
        return 0;
    }
    const std::string result = writes::write_message(target->writer, target->offset, payload);
    if (result != "0" && result != "1" && !result.starts_with("error: ")) finding("result", result);
    if (!plain_line(result)) finding("a result that is no plain line", result);
    for (int at = 0; at < region_size; ++at)
        if (region[at] != before[at] && (result != "0" || !writable(at)))
            finding("a byte changed", std::to_string(at) + " after a write with result " + result);
    return 0;
}
