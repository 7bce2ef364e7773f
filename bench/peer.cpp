#include "peer.h"

#include <string.h>

#include <charconv>
#include <cstdint>

#include "region_map.h"
#include "tavoshm.h"

namespace bench::peer {
namespace {

using tavoshm::Field;
using tavoshm::Kind;
namespace map = tavoshm::map;

constexpr int answer_size = TAVOSHM_ANSWER_SIZE;
char answer[answer_size];

// The longest value text with its comma.
constexpr int value_room = tavoshm::longest_value_text;

template <typename T>
T load(const unsigned char* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void store(unsigned char* at, T value) { memcpy(at, &value, sizeof value); }

char* real_text(double value, char* out, char* end) {
    return std::to_chars(out, end, value, std::chars_format::fixed, 6).ptr;
}

// The text of one field, without its comma, at `out`; `end` leaves room for
// the longest.
char* field_text(const unsigned char* at, const Field& field, char* out, char* end) {
    switch (field.kind) {
    case Kind::i8: return std::to_chars(out, end, load<std::int8_t>(at)).ptr;
    case Kind::u8: return std::to_chars(out, end, load<std::uint8_t>(at)).ptr;
    case Kind::i16: return std::to_chars(out, end, load<std::int16_t>(at)).ptr;
    case Kind::u16: return std::to_chars(out, end, load<std::uint16_t>(at)).ptr;
    case Kind::i32: return std::to_chars(out, end, load<std::int32_t>(at)).ptr;
    case Kind::u64: return std::to_chars(out, end, load<std::uint64_t>(at)).ptr;
    case Kind::f32: return real_text(load<float>(at), out, end);
    case Kind::f64: return real_text(load<double>(at), out, end);
    case Kind::text: {
        const void* nul = memchr(at, 0, field.width);
        const size_t length = nul ? static_cast<const unsigned char*>(nul) - at : field.width;
        memcpy(out, at, length);
        return out + length;
    }
    }
    return out;
}

// Appends one value text before `limit`, the answer's last byte: straight
// where the longest fits, else formed apart and cut to the room left.
char* append_value(const unsigned char* region, const Field& field, char* out, char* limit) {
    if (limit - out >= value_room) {
        out = field_text(region + field.offset, field, out, limit);
        *out = ',';
        return out + 1;
    }
    char value[value_room];
    char* end = field_text(region + field.offset, field, value, value + sizeof value);
    *end++ = ',';
    const long length = end - value < limit - out ? end - value : limit - out;
    memcpy(out, value, length);
    return out + length;
}

// "%d" and "%lf" pass over white space and a plus sign, which from_chars
// does not take.
const char* number_start(const char* p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    return *p == '+' ? p + 1 : p;
}

// Stores the number of the item at `p` into `at` as a T read as a U, and
// returns the item's end.
template <typename T, typename U>
const char* write_item(unsigned char* at, const char* p) {
    const char* end = strchrnul(p, ',');
    U value;
    if (std::from_chars(number_start(p), end, value).ec == std::errc{}) store(at, static_cast<T>(value));
    return end;
}

void write_text(unsigned char* at, const char* p, const char** end) {
    *end = strchrnul(p, ',');
    long length = *end - p;
    if (length >= map::system_texts.width) {
        p += length - (map::system_texts.width - 1);
        length = map::system_texts.width - 1;
    }
    memcpy(at, p, length);
    at[length] = '\0';
}

}  // namespace

const char* read(const unsigned char* region, int addr, int count) {
    char* out = answer;
    const Field* field = count > 0 ? tavoshm::find_field(addr) : nullptr;
    for (char* const limit = answer + answer_size - 1; field; ++field) {
        out = append_value(region, *field, out, limit);
        if (--count == 0 || field == &tavoshm::fields.back()) break;
    }
    out[out > answer ? -1 : 0] = '\0';
    return answer;
}

void write_bank(unsigned char* region, int addr, int count, const char* input) {
    const tavoshm::BankReach reach = tavoshm::bank_reach(addr, count);
    unsigned char* at = region + reach.first;
    const char* p = input;
    for (int k = 0; k < reach.count; ++k, ++p, at += reach.width) {
        p = reach.width == 8 ? write_item<double, double>(at, p) : write_item<std::int32_t, std::int32_t>(at, p);
        if (*p == '\0') return;
    }
}

void write_system_texts(unsigned char* region, const char* input) {
    const char* end;
    write_text(region + map::system_texts.offset, input, &end);
    if (*end == '\0') return;
    write_text(region + map::system_texts.offset + map::system_texts.width, end + 1, &end);
    if (*end == '\0') return;
    write_item<std::int32_t, std::int32_t>(region + map::system_int.offset, end + 1);
}

void write_system_u16(unsigned char* region, const char* input) {
    const char* p = input;
    for (int k = 0; k < map::system_u16.count; ++k, ++p) {
        p = write_item<std::uint16_t, std::int32_t>(region + map::system_u16.offset + 2 * k, p);
        if (*p == '\0') return;
    }
}

}  // namespace bench::peer
