// Values as registers and back (encoding.h).
#include "encoding.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modbus {
namespace {

using tavoshm::Kind;

// Debian 11's C++ runtime has no std::bit_cast.
template <typename To, typename From>
To bits_as(From from) {
    static_assert(sizeof(To) == sizeof(From));
    // Copying the bytes is the defined way to reread a value's bits; a pointer cast would break
    // the aliasing rules.
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

bool f64_as_f32(Kind kind, const Encoding& encoding) { return kind == Kind::f64 && encoding.reals == Reals::f32; }

// An f64 rounded to the nearest f32 as IEEE-754 rounds: past the largest
// finite f32 by half its last place or more, an infinity.
float nearest_f32(double value) {
    constexpr double beyond = 0x1.ffffffp127;   // FLT_MAX and half its last place
    if (std::isnan(value) || std::fabs(value) <= FLT_MAX) return static_cast<float>(value);
    // FLT_MAX is 0x1.fffffep127, and half its last place is 2^103, which gives `beyond`.
    // 3.4028235e38 lies between the two and becomes FLT_MAX, while 1e39 becomes infinity. A value
    // exactly at `beyond` is a tie and goes to infinity, hence the strict comparison.
    if (std::fabs(value) < beyond) return std::copysign(FLT_MAX, static_cast<float>(value));
    return std::copysign(INFINITY, static_cast<float>(value));
}

// A real value text ("%f": digits, "nan", "-inf") as a double.
bool parse_real(std::string_view text, double& value) {
    // strtod needs a terminated string, which a view does not promise. The longest value text fits
    // with its terminator; anything longer is refused.
    char copy[tavoshm::longest_value_text + 1];
    if (text.empty() || text.size() >= sizeof copy) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    char* end = nullptr;
    value = std::strtod(copy, &end);
    // The number must take up the whole text: "1.5x" stops early and is refused.
    return end == copy + text.size();
}

template <typename Number>
bool parse_integer(std::string_view text, Number& value) {
    // from_chars reports overflow as an error and takes no blanks or '+', and for an unsigned
    // Number no '-'. It may already have stored a value when trailing characters make this return
    // false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// The value's bits, right-aligned in as many bits as its registers hold.
bool bits_of(Kind kind, std::string_view text, const Encoding& encoding, std::uint64_t& bits) {
    std::int64_t signed_value = 0;
    double real = 0;
    switch (kind) {
    case Kind::i8: case Kind::i16: case Kind::i32:
        if (!parse_integer(text, signed_value)) return false;
        // The mask cuts the sign extension to the registers' width. An i8 of -5 is 0xFFFB, since
        // its register is a signed 16-bit one, and an i32 of -5 is 0xFFFFFFFB.
        bits = static_cast<std::uint64_t>(signed_value) & (kind == Kind::i32 ? 0xFFFFFFFFu : 0xFFFFu);
        return true;
    case Kind::u8: case Kind::u16: case Kind::u64: return parse_integer(text, bits);
    case Kind::f32:
        if (!parse_real(text, real)) return false;
        bits = bits_as<std::uint32_t>(static_cast<float>(real));
        return true;
    case Kind::f64:
        if (!parse_real(text, real)) return false;
        // The f32 pattern sits in the low 32 bits, which fits the two registers that
        // value_registers() counts for this case.
        bits = f64_as_f32(kind, encoding) ? bits_as<std::uint32_t>(nearest_f32(real))
                                          : bits_as<std::uint64_t>(real);
        return true;
    case Kind::text: break;
    }
    return false;
}

// Register k of `count` as the word order places it: 0 the most significant.
int significance(int k, int count, const Encoding& encoding) {
    // The mapping is its own inverse, so encode() and item_of() share it and stay each other's
    // reverse.
    return encoding.words == WordOrder::high_first ? k : count - 1 - k;
}

const char* order_text(const Encoding& encoding) {
    return encoding.words == WordOrder::high_first ? "high word first" : "low word first";
}

}  // namespace

int value_registers(Kind kind, const Encoding& encoding) {
    return f64_as_f32(kind, encoding) ? 2 : tavoshm::registers_of(kind);
}

bool encode(Kind kind, std::string_view text, const Encoding& encoding, std::uint16_t* out) {
    const int count = value_registers(kind, encoding);
    std::uint64_t bits = 0;
    const bool number = bits_of(kind, text, encoding, bits);
    // A refused text such as "12a" may have left 12 in `bits`; clearing it keeps the promise that
    // the registers are then all zeros.
    if (!number) bits = 0;
    // An i32 of 70000 is 0x00011170. With the high word first, register 0 is shifted by 16 and
    // gets 0x0001, and register 1 gets 0x1170; with the low word first they change places.
    for (int k = 0; k < count; ++k)
        out[k] = static_cast<std::uint16_t>(bits >> (16 * (count - 1 - significance(k, count, encoding))));
    return number;
}

std::string item_of(Kind kind, const std::uint16_t* registers, const Encoding& encoding) {
    const int count = value_registers(kind, encoding);
    std::uint64_t bits = 0;
    // Undoes encode()'s placing: each register is shifted to its own 16 bits, so the order of the
    // loop does not matter.
    for (int k = 0; k < count; ++k)
        bits |= static_cast<std::uint64_t>(registers[k]) << (16 * (count - 1 - significance(k, count, encoding)));
    char item[64];
    switch (kind) {
    // The cast brings the sign back: 0xFFFB reads as -5.
    case Kind::i8: case Kind::i16: return std::to_string(static_cast<std::int16_t>(bits));
    case Kind::i32: return std::to_string(static_cast<std::int32_t>(bits));
    case Kind::u8: case Kind::u16: case Kind::u64: return std::to_string(bits);
    case Kind::f32:
        // Nine significant digits are enough to read the same f32 back, as 17 are for an f64.
        std::snprintf(item, sizeof item, "%.9g", bits_as<float>(static_cast<std::uint32_t>(bits)));
        return item;
    case Kind::f64:
        // An f64 has two registers only when it travels as an f32. The item then carries the f32's
        // value: what was 0.1 comes back as 0.100000001.
        if (count == 2) std::snprintf(item, sizeof item, "%.9g", bits_as<float>(static_cast<std::uint32_t>(bits)));
        else std::snprintf(item, sizeof item, "%.17g", bits_as<double>(bits));
        return item;
    case Kind::text: break;
    }
    return "";
}

std::string type_text(Kind kind, const Encoding& encoding) {
    // A single register has no word order to tell.
    if (tavoshm::registers_of(kind) == 1) return tavoshm::name_of(kind);
    if (f64_as_f32(kind, encoding)) return std::string("f32 from f64 (") + order_text(encoding) + ")";
    return std::string(tavoshm::name_of(kind)) + " (" + order_text(encoding) + ")";
}

std::string encoding_text(const Encoding& encoding) {
    return std::string(order_text(encoding)) +
           (encoding.reals == Reals::f32 ? ", f64 fields as f32 in their first 2 of 4 registers"
                                         : ", f64 fields in 4 registers");
}

}  // namespace modbus
