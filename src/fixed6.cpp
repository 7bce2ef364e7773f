// "%f" of a double in the library's own arithmetic: the two routes and why
// they are exact are in fixed6.h.
#include "fixed6.h"

#include <string.h>

#include <cstdint>

#include "integer_text.h"

namespace tavoshm {
namespace {

using digits::decimal;
using digits::six_digits;

constexpr std::uint32_t million = 1000000;

// "." and the six decimals of `micros` (below 10^6).
char* point_six(std::uint32_t micros, char* out) {
    *out = '.';
    return six_digits(micros, out + 1);
}

std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A 128-bit number as two 64-bit halves: 32-bit ARM has no wider integers.
struct Wide {
    std::uint64_t high, low;
};

bool operator>(Wide a, Wide b) { return a.high != b.high ? a.high > b.high : a.low > b.low; }
bool operator==(Wide a, Wide b) { return a.high == b.high && a.low == b.low; }

// fraction * 10^6, from two 32 x 32-bit products.
Wide times_million(std::uint64_t fraction) {
    const std::uint64_t low = static_cast<std::uint32_t>(fraction) * std::uint64_t{million};
    const std::uint64_t high = (fraction >> 32) * std::uint64_t{million};
    const std::uint64_t sum = low + (high << 32);
    return {(high >> 32) + (sum < low), sum};
}

// fraction / 2^shift (fraction below 2^shift, shift from 1 to 73) in
// millionths, rounded to nearest with ties to even: the quotient of
// fraction * 10^6 by 2^shift, against half of 2^shift for the remainder.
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

// How near a half millionth the route in doubles hands over: 2^-32, four
// times the product's largest rounding error.
constexpr double near_half = 0x1p-32;

// Magnitudes from 2^64 on are the C library's; below 2^-21 the text is 0.
constexpr int largest_exponent = 64;
constexpr int smallest_exponent = -21;

}  // namespace

char* fixed6_by_doubles(double value, char* out) {
    const bool negative = bits_of(value) >> ieee754::sign_bit;  // -0.0 too
    const double magnitude = negative ? -value : value;
    if (!(magnitude < by_doubles_limit)) return nullptr;  // NaNs too
    std::uint32_t whole = static_cast<std::uint32_t>(magnitude);
    const double scaled = (magnitude - whole) * million;
    std::uint32_t micros = static_cast<std::uint32_t>(scaled);
    const double past_half = scaled - micros - 0.5;
    if (past_half >= -near_half && past_half <= near_half) return nullptr;
    micros += past_half > 0;
    if (micros == million) {
        micros = 0;
        ++whole;
    }
    if (negative) *out++ = '-';
    return point_six(micros, decimal(whole, out));
}

char* fixed6_exact(double value, char* out) {
    const std::uint64_t bits = bits_of(value);
    const int biased = static_cast<int>(bits >> ieee754::mantissa_bits & ieee754::exponent_mask);
    if (biased >= ieee754::exponent_bias + largest_exponent) return nullptr;
    if (bits >> ieee754::sign_bit) *out++ = '-';
    // Zeros and subnormals too.
    if (biased < ieee754::exponent_bias + smallest_exponent) {
        memcpy(out, "0.000000", 8);
        return out + 8;
    }
    constexpr std::uint64_t implicit_one = 1ull << ieee754::mantissa_bits;
    const std::uint64_t mantissa = (bits & (implicit_one - 1)) | implicit_one;
    // value = +-mantissa * 2^exponent
    const int exponent = biased - ieee754::exponent_bias - ieee754::mantissa_bits;
    std::uint64_t whole = 0;
    std::uint32_t micros = 0;
    if (exponent >= 0) {
        whole = mantissa << exponent;
    } else {
        const int shift = -exponent;
        std::uint64_t fraction = mantissa;
        if (shift <= ieee754::mantissa_bits) {
            whole = mantissa >> shift;
            fraction = mantissa & ((1ull << shift) - 1);
        }
        micros = rounded_micros(fraction, shift);
        if (micros == million) {
            micros = 0;
            ++whole;
        }
    }
    return point_six(micros, decimal(whole, out));
}

char* fixed6(double value, char* out) {
    char* end = fixed6_by_doubles(value, out);
    return end ? end : fixed6_exact(value, out);
}

}  // namespace tavoshm
