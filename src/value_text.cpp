#include "value_text.h"

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <cstdint>

#include "numeric_env.h"

namespace tavoshm {
namespace {

template <typename T>
T load(const unsigned char* at) {
    T value;
    memcpy(&value, at, sizeof value);  // fields are unaligned and shared
    return value;
}

// 64-bit numbers that fit in 32 bits take the 32-bit digits: 32-bit ARM has
// no 64-bit division and would call a library helper for every digit pair.
char* decimal(std::uint64_t value, char* out) {
    if (value >> 32 == 0) return std::to_chars(out, out + 20, static_cast<std::uint32_t>(value)).ptr;
    return std::to_chars(out, out + 20, value).ptr;
}

template <typename T>
int integer_text(T value, char* out) {
    char* end = std::to_chars(out, out + value_text_size, value).ptr;
    *end++ = ',';
    return static_cast<int>(end - out);
}

int u64_text(std::uint64_t value, char* out) {
    char* end = decimal(value, out);
    *end++ = ',';
    return static_cast<int>(end - out);
}

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The six decimals of `micros` (below 10^6), two digits at a time.
char* six_decimals(std::uint32_t micros, char* out) {
    memcpy(out, digit_pairs + 2 * (micros / 10000), 2);
    memcpy(out + 2, digit_pairs + 2 * (micros / 100 % 100), 2);
    memcpy(out + 4, digit_pairs + 2 * (micros % 100), 2);
    return out + 6;
}

// A 128-bit number as two 64-bit halves: 32-bit ARM has no wider integers.
struct Wide {
    std::uint64_t high, low;
};

bool operator>(Wide a, Wide b) { return a.high != b.high ? a.high > b.high : a.low > b.low; }
bool operator==(Wide a, Wide b) { return a.high == b.high && a.low == b.low; }

// fraction · 10^6, from two 32 × 32-bit products.
Wide times_million(std::uint64_t fraction) {
    const std::uint64_t low = static_cast<std::uint32_t>(fraction) * 1000000ull;
    const std::uint64_t high = (fraction >> 32) * 1000000ull;
    const std::uint64_t sum = low + (high << 32);
    return {(high >> 32) + (sum < low), sum};
}

// fraction / 2^shift (fraction below 2^shift, shift from 1 to 73) in
// millionths, rounded to nearest with ties to even: the quotient of
// fraction · 10^6 by 2^shift, against half of 2^shift for the remainder.
std::uint32_t rounded_micros(std::uint64_t fraction, int shift) {
    const Wide scaled = times_million(fraction);
    std::uint64_t quotient;
    Wide rest, half;
    if (shift < 64) {
        quotient = scaled.low >> shift | scaled.high << (64 - shift);
        rest = {0, scaled.low & ((1ull << shift) - 1)};
        half = {0, 1ull << (shift - 1)};
    } else {
        const int high_shift = shift - 64;
        quotient = scaled.high >> high_shift;
        rest = {scaled.high & ((1ull << high_shift) - 1), scaled.low};
        half = high_shift == 0 ? Wide{0, 1ull << 63} : Wide{1ull << (high_shift - 1), 0};
    }
    const bool up = rest > half || (rest == half && (quotient & 1));
    return static_cast<std::uint32_t>(quotient + up);
}

// Reals follow "%f": six decimals, the locale's decimal mark, the C
// library's words for infinities and NaNs. The library's own form takes the
// usual magnitudes under the default locale and rounding mode.
int real_text(double value, char* out, RealForm& reals) {
    if (reals.own < 0) reals.own = default_numeric_env();
    const int length = reals.own ? fixed6(value, out) : 0;
    if (length == 0) return snprintf(out, value_text_size, "%f,", value);
    out[length] = ',';
    return length + 1;
}

// A text field's bytes up to its first NUL, never past its width. The bytes
// are copied out first, so a publisher changing them meanwhile can't make the
// text run past the field.
int text_field(const unsigned char* at, int width, char* out) {
    memcpy(out, at, width);
    const void* nul = memchr(out, 0, width);
    const int length = nul ? static_cast<int>(static_cast<const char*>(nul) - out) : width;
    out[length] = ',';
    return length + 1;
}

}  // namespace

int fixed6(double value, char* out) {
    std::uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>(bits >> 52 & 0x7FF);
    char* p = out;
    if (bits >> 63) *p++ = '-';
    // Below 2^-21 (zeros and subnormals too) a value is less than half a
    // millionth: its text is a zero, signed as the value is.
    if (biased < 1023 - 21) {
        memcpy(p, "0.000000", 8);
        return static_cast<int>(p + 8 - out);
    }
    if (biased >= 1023 + 64) return 0;
    const std::uint64_t mantissa = (bits & ((1ull << 52) - 1)) | 1ull << 52;
    const int exponent = biased - 1075;  // value = ±mantissa · 2^exponent
    std::uint64_t whole = 0;
    std::uint32_t micros = 0;
    if (exponent >= 0) {
        whole = mantissa << exponent;
    } else {
        const int shift = -exponent;
        std::uint64_t fraction = mantissa;
        if (shift < 53) {
            whole = mantissa >> shift;
            fraction = mantissa & ((1ull << shift) - 1);
        }
        micros = rounded_micros(fraction, shift);
        if (micros == 1000000) {
            micros = 0;
            ++whole;
        }
    }
    p = decimal(whole, p);
    *p++ = '.';
    p = six_decimals(micros, p);
    return static_cast<int>(p - out);
}

int format_value(const Field& field, const unsigned char* at, char* out, RealForm& reals) {
    switch (field.kind) {
    case Kind::i8: return integer_text<int>(load<std::int8_t>(at), out);
    case Kind::u8: return integer_text<int>(load<std::uint8_t>(at), out);
    case Kind::i16: return integer_text<int>(load<std::int16_t>(at), out);
    case Kind::u16: return integer_text<int>(load<std::uint16_t>(at), out);
    case Kind::i32: return integer_text(load<std::int32_t>(at), out);
    case Kind::u64: return u64_text(load<std::uint64_t>(at), out);
    case Kind::f32: return real_text(load<float>(at), out, reals);
    case Kind::f64: return real_text(load<double>(at), out, reals);
    case Kind::text: return text_field(at, field.width, out);
    }
    return 0;
}

}  // namespace tavoshm
