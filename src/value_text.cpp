#include "value_text.h"

#include <stdio.h>
#include <string.h>

#include <array>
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

// "000" to "999", four bytes each: the three digits in text order, then the
// number of leading zeros that a leading group drops (two for 0, which keeps
// its last digit). One four-byte store writes a group.
struct Triple {
    char bytes[4];
};

constexpr auto triples = [] {
    std::array<Triple, 1000> table{};
    for (int n = 0; n < 1000; ++n) {
        table[n] = {{static_cast<char>('0' + n / 100), static_cast<char>('0' + n / 10 % 10),
                     static_cast<char>('0' + n % 10), static_cast<char>((n < 100) + (n < 10))}};
    }
    return table;
}();

// Digits are written from the left, a group of three at a time, each group
// with a four-byte store whose last byte the next group, mark or comma
// overwrites. Every division is by a constant, a multiplication: 32-bit ARM
// has no division instruction.

// n below 1000 without leading zeros; stores the four bytes from its first
// digit on, which for n below 100 reach into the next triple.
char* leading_group(std::uint32_t n, char* out) {
    const char* const digits = triples[n].bytes;
    const int zeros = digits[3];
    memcpy(out, digits + zeros, 4);
    return out + 3 - zeros;
}

// n below 1000 as exactly three digits; stores four bytes.
char* group(std::uint32_t n, char* out) {
    memcpy(out, triples[n].bytes, 4);
    return out + 3;
}

// n below 10^6 as exactly six digits.
char* six_digits(std::uint32_t n, char* out) {
    const std::uint32_t high = n / 1000;
    return group(n - high * 1000, group(high, out));
}

// n below 10^9 as exactly nine digits.
char* nine_digits(std::uint32_t n, char* out) {
    const std::uint32_t high = n / 1000000;
    return six_digits(n - high * 1000000, group(high, out));
}

// Groups of three split off by dividing by 1000 alone: one constant to keep
// at hand in a loop over a run, which 32-bit ARM builds in two instructions.
char* decimal(std::uint32_t n, char* out) {
    if (n < 1000) return leading_group(n, out);
    const std::uint32_t n1 = n / 1000, last = n - n1 * 1000;
    if (n1 < 1000) return group(last, leading_group(n1, out));
    const std::uint32_t n2 = n1 / 1000, second = n1 - n2 * 1000;
    if (n2 < 1000) return group(last, group(second, leading_group(n2, out)));
    const std::uint32_t n3 = n2 / 1000, first = n2 - n3 * 1000;
    return group(last, group(second, group(first, leading_group(n3, out))));
}

// n / 10^9 for any 64-bit n, in 32 × 32-bit products: 32-bit ARM would
// divide in a library helper. 10^9 = 2^9 · 5^9, and for x = n / 2^9, below
// 2^55, x / 5^9 is the high 64 bits of x · m shifted right by 20, where
// m = ceil(2^84 / 5^9): that holds for every x below 2^55 because
// m · 5^9 - 2^84 is at most 2^(84 - 55).
constexpr std::uint64_t five_to_nine = 1953125;

struct Quotient {
    std::uint64_t quotient, remainder;
};

constexpr Quotient two_to_84_by_five_to_nine() {
    std::uint64_t quotient = 0, remainder = 0;
    for (int bit = 84; bit >= 0; --bit) {  // long division, one bit at a time
        remainder = 2 * remainder + (bit == 84);
        quotient *= 2;
        if (remainder >= five_to_nine) {
            remainder -= five_to_nine;
            quotient |= 1;
        }
    }
    return {quotient, remainder};
}

constexpr Quotient division = two_to_84_by_five_to_nine();
constexpr std::uint64_t billionth_multiplier = division.quotient + 1;  // the remainder is not 0
static_assert(division.remainder != 0 && five_to_nine - division.remainder <= 1ull << (84 - 55),
              "m · 5^9 - 2^84 bounds the quotient's error below 1 for every x below 2^55");

// The high 64 bits of the 128-bit product a · b.
std::uint64_t high_product(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = static_cast<std::uint32_t>(a), a1 = a >> 32;
    const std::uint64_t b0 = static_cast<std::uint32_t>(b), b1 = b >> 32;
    const std::uint64_t low = a0 * b0, cross0 = a0 * b1, cross1 = a1 * b0;
    const std::uint64_t middle = (low >> 32) + static_cast<std::uint32_t>(cross0) + static_cast<std::uint32_t>(cross1);
    return a1 * b1 + (cross0 >> 32) + (cross1 >> 32) + (middle >> 32);
}

std::uint64_t billions(std::uint64_t n) { return high_product(n >> 9, billionth_multiplier) >> 20; }

// Up to three pieces of nine digits, the first of them without leading
// zeros.
char* decimal(std::uint64_t n, char* out) {
    if (n >> 32 == 0) return decimal(static_cast<std::uint32_t>(n), out);
    const std::uint64_t high = billions(n);
    const auto low = static_cast<std::uint32_t>(n - high * 1000000000);
    if (high >> 32 == 0) {
        out = decimal(static_cast<std::uint32_t>(high), out);
    } else {
        const auto top = static_cast<std::uint32_t>(billions(high));
        out = nine_digits(static_cast<std::uint32_t>(high - std::uint64_t{top} * 1000000000), decimal(top, out));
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
char* integer_text(T value, char* out) {
    out = decimal(value, out);
    *out = ',';
    return out + 1;
}

// "." and the six decimals of `micros` (below 10^6).
char* point_six(std::uint32_t micros, char* out) {
    *out = '.';
    return six_digits(micros, out + 1);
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
char* c_library_text(double value, char* out) {
    const int length = snprintf(out, value_text_size, "%f,", value);
    if (length >= 0 && length < value_text_size) return out + length;
    const int kept = length < 0 ? 1 : value_text_size - 1;
    out[kept - 1] = ',';
    return out + kept;
}

// Reals follow "%f": six decimals, the locale's decimal mark, the C
// library's words for infinities and NaNs. The library's own form takes the
// usual magnitudes under the default locale and rounding mode.
char* real_text(double value, char* out, bool own) {
    if (own) {
        if (char* end = fixed6(value, out)) {
            *end = ',';
            return end + 1;
        }
    }
    return c_library_text(value, out);
}

// A text field's bytes up to its first NUL, never past its width. The bytes
// are copied out first, so a publisher changing them meanwhile can't make the
// text run past the field.
constexpr int widest_text = 36;
static_assert(value_text_bytes(Kind::text) == widest_text + 1);
constexpr bool texts_fit() {
    for (const Field& field : fields)
        if (field.kind == Kind::text && field.width > widest_text) return false;
    return true;
}
static_assert(texts_fit());

char* text_field(const unsigned char* at, int width, char* out) {
    char bytes[widest_text];
    memcpy(bytes, at, width);
    const void* nul = memchr(bytes, 0, width);
    const int length = nul ? static_cast<int>(static_cast<const char*>(nul) - bytes) : width;
    memcpy(out, bytes, length);
    out[length] = ',';
    return out + length + 1;
}

constexpr bool is_real(Kind kind) { return kind == Kind::f32 || kind == Kind::f64; }

// Looked up at the first real of a walk, and kept for the rest of it.
bool own_reals(RealForm& reals) {
    if (reals.own < 0) reals.own = default_numeric_env();
    return reals.own;
}

// `own` (for reals only): whether the library's own "%f" may stand in.
template <Kind kind>
char* text_of(const unsigned char* at, int width, char* out, bool own) {
    if constexpr (kind == Kind::i8) return integer_text<std::int32_t>(load<std::int8_t>(at), out);
    if constexpr (kind == Kind::u8) return integer_text<std::int32_t>(load<std::uint8_t>(at), out);
    if constexpr (kind == Kind::i16) return integer_text<std::int32_t>(load<std::int16_t>(at), out);
    if constexpr (kind == Kind::u16) return integer_text<std::int32_t>(load<std::uint16_t>(at), out);
    if constexpr (kind == Kind::i32) return integer_text(load<std::int32_t>(at), out);
    if constexpr (kind == Kind::u64) return integer_text(load<std::uint64_t>(at), out);
    if constexpr (kind == Kind::f32) return real_text(load<float>(at), out, own);
    if constexpr (kind == Kind::f64) return real_text(load<double>(at), out, own);
    if constexpr (kind == Kind::text) return text_field(at, width, out);
}

// A run whose longest texts all fit is formed with no test per field; else
// each text is formed while its kind's longest text still fits. Each kind
// has a loop of its own.
template <Kind kind>
int texts_of(int step, const unsigned char* at, int n, StraightText& text) {
    constexpr int most = value_text_bytes(kind);
    const bool own = is_real(kind) && own_reals(text.reals);
    char* out = text.end;
    int k = 0;
    if (text.limit - out >= static_cast<long>(n) * most) {
        for (; k < n; ++k, at += step) out = text_of<kind>(at, step, out, own);
    } else {
        for (; k < n && text.limit - out >= most; ++k, at += step) out = text_of<kind>(at, step, out, own);
    }
    text.end = out;
    return k;
}

}  // namespace

char* fixed6_by_doubles(double value, char* out) {
    std::uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    const bool negative = bits >> 63;  // -0.0 too
    const double magnitude = negative ? -value : value;
    if (!(magnitude < 4294967295.0)) return nullptr;  // NaNs too
    // The whole part fits 32 bits with room for a carry; the fraction is
    // exact, and so is everything but the one rounding of the product,
    // which errs by at most 2^-34 below 10^6.
    std::uint32_t whole = static_cast<std::uint32_t>(magnitude);
    const double scaled = (magnitude - whole) * 1e6;
    std::uint32_t micros = static_cast<std::uint32_t>(scaled);
    const double past_half = scaled - micros - 0.5;
    if (past_half >= -0x1p-32 && past_half <= 0x1p-32) return nullptr;
    micros += past_half > 0;
    if (micros == 1000000) {
        micros = 0;
        ++whole;
    }
    if (negative) *out++ = '-';
    return point_six(micros, decimal(whole, out));
}

char* fixed6_exact(double value, char* out) {
    std::uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>(bits >> 52 & 0x7FF);
    if (biased >= 1023 + 64) return nullptr;
    if (bits >> 63) *out++ = '-';
    // Below 2^-21 (zeros and subnormals too) a value is less than half a
    // millionth: its text is a zero, signed as the value is.
    if (biased < 1023 - 21) {
        memcpy(out, "0.000000", 8);
        return out + 8;
    }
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
    return point_six(micros, decimal(whole, out));
}

char* fixed6(double value, char* out) {
    char* end = fixed6_by_doubles(value, out);
    return end ? end : fixed6_exact(value, out);
}

char* value_text(Kind kind, int width, const unsigned char* at, char* out, RealForm& reals) {
    switch (kind) {
    case Kind::i8: return text_of<Kind::i8>(at, width, out, false);
    case Kind::u8: return text_of<Kind::u8>(at, width, out, false);
    case Kind::i16: return text_of<Kind::i16>(at, width, out, false);
    case Kind::u16: return text_of<Kind::u16>(at, width, out, false);
    case Kind::i32: return text_of<Kind::i32>(at, width, out, false);
    case Kind::u64: return text_of<Kind::u64>(at, width, out, false);
    case Kind::f32: return text_of<Kind::f32>(at, width, out, own_reals(reals));
    case Kind::f64: return text_of<Kind::f64>(at, width, out, own_reals(reals));
    case Kind::text: return text_of<Kind::text>(at, width, out, false);
    }
    return out;
}

constexpr RunTexts run_texts_of[] = {texts_of<Kind::i8>,  texts_of<Kind::u8>,  texts_of<Kind::i16>,
                                     texts_of<Kind::u16>, texts_of<Kind::i32>, texts_of<Kind::u64>,
                                     texts_of<Kind::f32>, texts_of<Kind::f64>, texts_of<Kind::text>};
static_assert(std::size(run_texts_of) == static_cast<int>(Kind::text) + 1, "a loop for every kind, in Kind's order");

}  // namespace tavoshm
