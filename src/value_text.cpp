#include "value_text.h"

#include <stdio.h>
#include <string.h>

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

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int digit_count(std::uint32_t value) {
    int count = 1;
    for (std::uint32_t bound = 10; count < 10 && value >= bound; bound *= 10) ++count;
    return count;
}

// Decimal digits two at a time from the right, dividing by the constant 100
// (a multiplication: 32-bit ARM has no division instruction).
char* decimal(std::uint32_t value, char* out) {
    char* const end = out + digit_count(value);
    char* p = end;
    while (value >= 100) {
        const std::uint32_t rest = value % 100;
        value /= 100;
        p -= 2;
        memcpy(p, digit_pairs + 2 * rest, 2);
    }
    if (value >= 10) memcpy(p - 2, digit_pairs + 2 * value, 2);
    else p[-1] = static_cast<char>('0' + value);
    return end;
}

// Exactly nine digits, leading zeros included.
char* nine_digits(std::uint32_t value, char* out) {
    for (char* p = out + 9; p > out + 1; value /= 100) {
        p -= 2;
        memcpy(p, digit_pairs + 2 * (value % 100), 2);
    }
    out[0] = static_cast<char>('0' + value);
    return out + 9;
}

// A 64-bit number as at most three 32-bit pieces of nine digits: 32-bit ARM
// divides 64-bit numbers in a library helper, so it is called at most twice.
char* decimal(std::uint64_t value, char* out) {
    if (value >> 32 == 0) return decimal(static_cast<std::uint32_t>(value), out);
    const std::uint64_t high = value / 1000000000;
    const auto low = static_cast<std::uint32_t>(value - high * 1000000000);
    if (high >> 32 == 0) {
        out = decimal(static_cast<std::uint32_t>(high), out);
    } else {
        const auto top = static_cast<std::uint32_t>(high / 1000000000);
        out = decimal(top, out);
        out = nine_digits(static_cast<std::uint32_t>(high - std::uint64_t{top} * 1000000000), out);
    }
    return nine_digits(low, out);
}

char* decimal(std::int32_t value, char* out) {
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    return decimal(magnitude, out);
}

template <typename T>
int integer_text(T value, char* out) {
    char* end = decimal(value, out);
    *end++ = ',';
    return static_cast<int>(end - out);
}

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

// The C library's "%f,". snprintf counts what it would have written: never
// hand on more than the buffer holds, and keep the comma that ends every
// value text.
int c_library_text(double value, char* out) {
    const int length = snprintf(out, value_text_size, "%f,", value);
    if (length >= 0 && length < value_text_size) return length;
    const int kept = length < 0 ? 1 : value_text_size - 1;
    out[kept - 1] = ',';
    return kept;
}

// Reals follow "%f": six decimals, the locale's decimal mark, the C
// library's words for infinities and NaNs. The library's own form takes the
// usual magnitudes under the default locale and rounding mode.
int real_text(double value, char* out, RealForm& reals) {
    if (reals.own < 0) reals.own = default_numeric_env();
    const int length = reals.own ? fixed6(value, out) : 0;
    if (length == 0) return c_library_text(value, out);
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
    case Kind::i8: return integer_text<std::int32_t>(load<std::int8_t>(at), out);
    case Kind::u8: return integer_text<std::int32_t>(load<std::uint8_t>(at), out);
    case Kind::i16: return integer_text<std::int32_t>(load<std::int16_t>(at), out);
    case Kind::u16: return integer_text<std::int32_t>(load<std::uint16_t>(at), out);
    case Kind::i32: return integer_text(load<std::int32_t>(at), out);
    case Kind::u64: return integer_text(load<std::uint64_t>(at), out);
    case Kind::f32: return real_text(load<float>(at), out, reals);
    case Kind::f64: return real_text(load<double>(at), out, reals);
    case Kind::text: return text_field(at, field.width, out);
    }
    return 0;
}

}  // namespace tavoshm
