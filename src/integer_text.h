// Decimal digits of integers, as "%d" and "%llu" write them: no sign but a
// minus, no leading zero. Inline, because the walk's loops over integer runs
// and the reals' whole parts and decimals all form their digits here.
//
// Why the digits are exact:
// - Digits are written from the left, a group of three at a time, each
//   group copied from a table of the texts "000" to "999" by one four-byte
//   store whose last byte the next group, mark or comma overwrites. A
//   leading group drops its leading zeros (the table's fourth byte counts
//   them; 0 keeps its last digit).
// - Every division is by a constant (1000, 10^6), which the compiler turns
//   into an exact multiply-and-shift: 32-bit ARM has no division
//   instruction.
// - A 64-bit value is cut into pieces of nine digits by its quotient by
//   10^9, taken from 32 x 32-bit products, because 32-bit ARM would call a
//   library helper for a 64-bit division. 10^9 = 2^9 * 5^9; for
//   x = n / 2^9, below 2^55, x / 5^9 is the high 64 bits of x * m shifted
//   right by 20, with m = ceil(2^84 / 5^9). That holds for every x below
//   2^55 because m * 5^9 - 2^84 is at most 2^(84 - 55): the error of x * m
//   against x * 2^84 / 5^9 stays below 2^84, less than one unit of the
//   quotient. The static_assert below checks that bound on m.
#pragma once

#include <string.h>

#include <array>
#include <cstdint>

namespace tavoshm::digits {

// "000" to "999", four bytes each: the three digits in text order, then the
// number of leading zeros that a leading group drops. Defined once, in
// integer_text.cpp, and hidden: the loops then reach it without a look-up
// in the global offset table.
struct Triple {
    char bytes[4];
};

[[gnu::visibility("hidden")]] extern const std::array<Triple, 1000> triples;

// n below 1000 without leading zeros; stores the four bytes from its first
// digit on, which for n below 100 reach into the next triple.
inline char* leading_group(std::uint32_t n, char* out) {
    const char* const digits = triples[n].bytes;
    const int zeros = digits[3];
    memcpy(out, digits + zeros, 4);
    return out + 3 - zeros;
}

// n below 1000 as exactly three digits; stores four bytes.
inline char* group(std::uint32_t n, char* out) {
    memcpy(out, triples[n].bytes, 4);
    return out + 3;
}

// n below 10^6 as exactly six digits.
inline char* six_digits(std::uint32_t n, char* out) {
    const std::uint32_t high = n / 1000;
    return group(n - high * 1000, group(high, out));
}

// n below 10^9 as exactly nine digits.
inline char* nine_digits(std::uint32_t n, char* out) {
    const std::uint32_t high = n / 1000000;
    return six_digits(n - high * 1000000, group(high, out));
}

// Groups of three split off by dividing by 1000 alone: one constant to keep
// at hand in a loop over a run, which 32-bit ARM builds in two instructions.
// n from 1000 on.
inline char* decimal_from_1000(std::uint32_t n, char* out) {
    const std::uint32_t n1 = n / 1000, last = n - n1 * 1000;
    if (n1 < 1000) return group(last, leading_group(n1, out));
    const std::uint32_t n2 = n1 / 1000, second = n1 - n2 * 1000;
    if (n2 < 1000) return group(last, group(second, leading_group(n2, out)));
    const std::uint32_t n3 = n2 / 1000, first = n2 - n3 * 1000;
    return group(last, group(second, group(first, leading_group(n3, out))));
}

inline char* decimal(std::uint32_t n, char* out) {
    return n < 1000 ? leading_group(n, out) : decimal_from_1000(n, out);
}

// The quotient by 10^9, from the argument above.
inline constexpr std::uint64_t five_to_nine = 1953125;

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

inline constexpr Quotient division = two_to_84_by_five_to_nine();
inline constexpr std::uint64_t billionth_multiplier = division.quotient + 1;  // the remainder is not 0
static_assert(division.remainder != 0 && five_to_nine - division.remainder <= 1ull << (84 - 55),
              "m * 5^9 - 2^84 bounds the quotient's error below 1 for every x below 2^55");

// The high 64 bits of the 128-bit product a * b.
inline std::uint64_t high_product(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = static_cast<std::uint32_t>(a), a1 = a >> 32;
    const std::uint64_t b0 = static_cast<std::uint32_t>(b), b1 = b >> 32;
    const std::uint64_t low = a0 * b0, cross0 = a0 * b1, cross1 = a1 * b0;
    const std::uint64_t middle = (low >> 32) + static_cast<std::uint32_t>(cross0) + static_cast<std::uint32_t>(cross1);
    return a1 * b1 + (cross0 >> 32) + (cross1 >> 32) + (middle >> 32);
}

inline std::uint64_t billions(std::uint64_t n) { return high_product(n >> 9, billionth_multiplier) >> 20; }

// Up to three pieces of nine digits, the first of them without leading
// zeros.
inline char* decimal(std::uint64_t n, char* out) {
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

}  // namespace tavoshm::digits
