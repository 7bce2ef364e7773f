// The MQTT bridge's handling of an incoming write (its topic and payload)
// over arbitrary messages, with and without a field map: a topic under the
// prefix reaches a writer or gets an error result; the result is one line
// of UTF-8 text without controls (it is published and logged); no byte
// outside the writable groups ever changes (with the map: outside the
// fields it marks writable), and none at all when the result is not "0".
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "escape.h"
#include "field_map.h"
#include "fuzz_region.h"
#include "named_fields.h"
#include "write_topics.h"
#include "writes.h"

using namespace tavoshm;
using namespace tavoshm::fuzz;

namespace {

constexpr char prefix[] = "t/dev";

// Names in every writable group, marked writable or not, scaled or not.
constexpr char map_text[] =
    "offset,name,unit,scale,writable\n"
    "6144,a.flow,°C,0.1,yes\n6148,a.plain,,,yes\n6152,a.locked,,,\n7164,a.last,,,yes\n"
    "7168,r.real,,0.5,yes\n7176,r.locked,,,\n9208,r.last,,-0.25,yes\n"
    "2048,s.name,,,yes\n2080,s.label,,,yes\n2112,s.number,,,\n2116,s.first,,,\n2118,s.speed,,10,yes\n"
    "0,plain.mode,,,\n";
constexpr const char* names[] = {"a.flow", "a.plain", "a.locked", "a.last", "r.real", "r.locked", "r.last",
                                 "s.name", "s.label", "s.number", "s.speed", "plain.mode", "no.such"};

const fieldmap::FieldMap& the_map() {
    static const fieldmap::FieldMap map = [] {
        fieldmap::FieldMap parsed;
        std::string error;
        if (!fieldmap::parse_map(map_text, "fuzz.csv", parsed, error)) finding("the map", error);
        return parsed;
    }();
    return map;
}

std::string choose_topic(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 5)) {
    case 0: return std::string(prefix) + "/write/" + data.ConsumeRandomLengthString(40);
    case 1: return std::string(prefix) + "/sys-write/" + data.ConsumeRandomLengthString(40);
    case 2: return std::string(prefix) + "/" + data.ConsumeRandomLengthString(40);
    case 3: return std::string(prefix) + (data.ConsumeBool() ? "/write/" : "/sys-write/") +
                   names[data.ConsumeIntegralInRange<std::size_t>(0, std::size(names) - 1)];
    default: return data.ConsumeRandomLengthString(40);
    }
}

// The field that holds byte `at`, or null in a reserved span.
const Field* field_holding(int at) {
    const auto after = std::upper_bound(fields.begin(), fields.end(), at,
                                        [](int offset, const Field& field) { return offset < field.offset; });
    if (after == fields.begin()) return nullptr;
    const Field* field = &*(after - 1);
    return at < field->offset + field->width ? field : nullptr;
}

bool writable(int at, const fieldmap::FieldMap* map) {
    if (!map) return in_writable_group(at);
    const Field* field = field_holding(at);
    const fieldmap::Entry* entry = field ? map->by_offset(field->offset) : nullptr;
    return entry && entry->writable;
}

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
    const fieldmap::FieldMap* map = data.ConsumeBool() ? &the_map() : nullptr;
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
    const std::string result = bridge::write_addressed(map, *target, payload);
    if (result != "0" && result != "1" && !result.starts_with("error: ")) finding("result", result);
    if (!plain_line(result)) finding("a result that is no plain line", result);
    for (int at = 0; at < region_size; ++at)
        if (region[at] != before[at] && (result != "0" || !writable(at, map)))
            finding("a byte changed", std::to_string(at) + " after a write with result " + result);
    return 0;
}
