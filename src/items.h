// Reading the items of a write text. An item runs from `p` up to the next
// comma or the end of the text; each reader returns where its item ends (the
// comma or the NUL), so the caller finds the next item without a second scan.
// The readers are inline: a bank write reads up to 256 items, and a call for
// each would cost as much as reading a short one. What the C library reads
// for them lives in items.cpp.
#pragma once

#include <limits.h>
#include <string.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

// Builds under a sanitizer, which knows only the bytes of a caller's text.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVOSHM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVOSHM_UNDER_SANITIZER 1
#endif
#endif

#include <array>
#include <cstdint>

namespace tavoshm {

// Blanks, tabs and line ends; most bytes fail the first test.
inline bool is_space(char c) {
    return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || (c >= '\t' && c <= '\r'));
}

// A digit's value, and 10 or more for any other byte.
inline unsigned digit(char c) { return static_cast<unsigned char>(c) - unsigned{'0'}; }
inline bool is_digit(char c) { return digit(c) < 10; }

// Where the item ends, from where its reading stopped: most often right
// there, at the comma or the NUL.
inline const char* item_end(const char* p) { return *p == ',' || *p == '\0' ? p : strchrnul(p, ','); }

// "%d": white space, an optional sign, decimal digits; whatever follows up to
// the comma is ignored. A number outside the int range saturates to INT_MIN
// or INT_MAX. `found` tells whether the item held a number at all.
inline const char* read_int_item(const char* p, int* value, bool* found) {
    bool negative = false;
    if (!is_digit(*p)) {  // most items begin with their first digit
        while (is_space(*p)) ++p;
        negative = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        if (!is_digit(*p)) {
            *found = false;
            return item_end(p);
        }
    }
    *found = true;
    // Nine digits never overflow 32 bits, nor leave the int range.
    std::uint32_t magnitude = 0;
    for (int taken = 0; taken < 9 && is_digit(*p); ++taken, ++p) magnitude = magnitude * 10 + digit(*p);
    if (is_digit(*p)) {
        // Ten or more: the number goes on in 64 bits while it is within the
        // int range, and once beyond, it saturates.
        std::uint64_t wide = magnitude;
        for (; is_digit(*p); ++p)
            if (wide <= 0x80000000u) wide = wide * 10 + digit(*p);
        const std::uint64_t limit = negative ? 0x80000000u : INT_MAX;
        magnitude = static_cast<std::uint32_t>(wide < limit ? wide : limit);
    }
    *value = static_cast<int>(negative ? 0u - magnitude : magnitude);
    return item_end(p);
}

// The powers of ten that doubles hold exactly, and those that 32 bits hold.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr std::uint32_t powers_of_ten[] = {1,      10,      100,      1000,      10000,
                                                  100000, 1000000, 10000000, 100000000, 1000000000};

// A run of decimal digits from `p` on into `value`, which wraps past nine
// digits: the caller counts them. Two digits a step where there are two.
// Returns where they stop.
inline const char* take_digits(const char* p, std::uint32_t& value) {
    std::uint32_t n = value;
    for (;;) {
        const unsigned first = digit(p[0]);
        if (first > 9) break;
        const unsigned second = digit(p[1]);
        if (second > 9) {
            n = n * 10 + first;
            ++p;
            break;
        }
        n = n * 100 + first * 10 + second;
        p += 2;
    }
    value = n;
    return p;
}

// The digits of a decimal from `p` on, whole part and fraction, as one
// integer where there are ten to eighteen of them: two 32-bit groups of up
// to nine, joined in a double where the integer lies below 2^53, which a
// double holds exactly. Leading zeros count as digits here: they change no
// value. False elsewhere.
inline bool long_significand(const char* p, double* value) {
    std::uint32_t groups[2] = {};
    int digits = 0;
    bool fraction = false;
    for (;; ++p) {
        if (*p == '.' && !fraction) {
            fraction = true;  // the one mark between the whole part and the fraction
            continue;
        }
        if (!is_digit(*p)) break;
        if (digits == 18) return false;
        groups[digits / 9] = groups[digits / 9] * 10 + digit(*p);
        ++digits;
    }
    const std::uint32_t low_scale = powers_of_ten[digits - 9];
    if (std::uint64_t{groups[0]} * low_scale + groups[1] > 1ull << 53) return false;
    *value = static_cast<double>(groups[0]) * low_scale + groups[1];
    return true;
}

// The double of a plain decimal item (white space, a sign, digits with an
// optional "." and exponent, at most 18 digits) exactly as strtod reads it
// under a "." decimal mark and rounding to nearest, where one exact
// operation gives it; `end` is where strtod would stop. Returns false,
// having stored nothing, for every other item: strtod reads those.
inline bool read_plain_decimal(const char* p, double* value, const char** end) {
    while (is_space(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // 32-bit ARM multiplies and converts 32-bit numbers in one instruction
    // each, where 64-bit numbers take several, or a library call: up to nine
    // digits, the usual, are read into one of them.
    const char* const whole = p;
    std::uint32_t digits = 0;
    p = take_digits(p, digits);
    long count = p - whole, scale = 0;
    if (*p == '.') {
        const char* const fraction = p + 1;
        p = take_digits(fraction, digits);
        count += p - fraction;
        scale = fraction - p;
    } else if ((*p | 0x20) == 'x' && count == 1 && digits == 0) {
        return false;  // "0x": a hexadecimal real
    }
    if (count == 0) return false;  // no number: "." alone, or a word such as inf or nan
    // An exponent counts only with a digit; strtod stops before a bare "e".
    if ((*p | 0x20) == 'e') {
        const char* q = p + 1;
        const bool exponent_negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        if (is_digit(*q)) {
            long exponent = 0;
            for (; is_digit(*q); ++q)
                if (exponent < 100000) exponent = exponent * 10 + digit(*q);
            scale += exponent_negative ? -exponent : exponent;
            p = q;
        }
    }
    // Clinger's exact case: the digits and the power of ten are both exact
    // doubles, so one correctly rounded operation gives the double nearest
    // to the decimal.
    double number = digits;
    if (count > 9 && !long_significand(whole, &number)) return false;
    if (scale < -22 || scale > 22) return false;
    number = scale < 0 ? number / exact_powers_of_ten[-scale] : number * exact_powers_of_ten[scale];
    *value = negative ? -number : number;
    *end = p;
    return true;
}

// Who reads the real items of one write call: the library's own exact
// reading where it applies, under the default numeric locale and rounding
// mode; strtod alone under any other; and strtod with care under a locale
// whose decimal mark holds a comma, across which strtod may read a number
// on into the next item. The locale and the rounding mode belong to the
// caller and may change between calls, not within one: they are looked up
// once per call.
enum class RealReading : unsigned char { own, c_library, c_library_comma_mark };

RealReading real_reading();

// A real item as strtod reads it, from the item's own bytes only.
const char* read_c_library_real(const char* p, double* value, bool* found, RealReading reading);

// "%lf" as strtod reads it, from the item's own bytes only, also where the
// locale's decimal mark is a comma.
inline const char* read_real_item(const char* p, double* value, bool* found, RealReading reading) {
    const char* plain_end;
    if (reading == RealReading::own && read_plain_decimal(p, value, &plain_end)) {
        *found = true;
        return item_end(plain_end);
    }
    return read_c_library_real(p, value, found, reading);
}

// Where a text item that begins at `p` ends: the comma or the NUL after its
// bytes. The C library's strchrnul compares many bytes at a step on x86-64;
// on 32-bit ARM it goes a byte at a time to a word boundary and a word at a
// time after, which for the short texts of the system block costs more than
// this loop (measured: 3 instructions a byte and 1 a step). The loop is a
// function of its own there, so that its four exits lie near enough for
// Thumb's compare-and-branch: inlined, each byte took 4 instructions.
#if defined(__arm__)
// The bytes that end an item: the comma and the NUL. Defined once, in
// items.cpp, and hidden: reached without a look-up in the global offset
// table.
[[gnu::visibility("hidden")]] extern const std::array<bool, 256> item_stops;

// Four bytes a step, one branch back for them all; each byte is read only
// after the one before it proved to be no NUL, so never past the text.
[[gnu::noinline]] inline const char* text_item_end(const char* p) {
    for (;; p += 4) {
        if (item_stops[static_cast<unsigned char>(p[0])]) return p;
        if (item_stops[static_cast<unsigned char>(p[1])]) return p + 1;
        if (item_stops[static_cast<unsigned char>(p[2])]) return p + 2;
        if (item_stops[static_cast<unsigned char>(p[3])]) return p + 3;
    }
}
#elif defined(__x86_64__) && !defined(TAVOSHM_UNDER_SANITIZER)
#define TAVOSHM_BLOCK_SCAN 1
// The ends of a write text's items in turn, sixteen bytes a step: each
// block's commas and NUL are found at once and kept, so that the next item
// that ends in the same block costs a few instructions. Inline: a call of
// strchrnul for each item costs more than the scan of a short one. Each
// load is of an aligned 16-byte block that holds a byte of the text, so it
// stays within a page the text lies in, as the C library's own string
// functions read; the bytes after the NUL are never used. Under a
// sanitizer strchrnul is taken instead.
class ItemEnds {
public:
    explicit ItemEnds(const char* text) {
        const unsigned skipped = reinterpret_cast<std::uintptr_t>(text) & 15;
        block_ = text - skipped;
        stops_ = stops_in(block_) & (~0u << skipped);
    }

    // The end of the item that begins right after the end found last (or
    // the text's first item): the comma or the NUL after its bytes.
    const char* next(const char*) {
        if (stops_ == 0) {
            stops_ = stops_in(block_ += 16);  // the next block, most often the last
            while (stops_ == 0) stops_ = stops_in(block_ += 16);
        }
        // The lowest stop's place, in a register's full width: rep bsf is
        // tzcnt where the processor has it and bsf before, alike for a word
        // that is not zero. __builtin_ctz's int costs a sign extension and
        // a zeroed register more on each item.
        std::uint64_t first;
        asm("rep bsf %k1, %k0" : "=r"(first) : "r"(stops_) : "cc");
        const char* end = block_ + first;
        stops_ &= stops_ - 1;
        return end;
    }

private:
    static unsigned stops_in(const char* block) {
        const __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        // A byte and its XOR with a comma: the smaller is zero just where it stops an item.
        const __m128i least = _mm_min_epu8(bytes, _mm_xor_si128(bytes, _mm_set1_epi8(',')));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())));
    }

    const char* block_;
    unsigned stops_;  // the stops of block_ not yet returned
};
#else
inline const char* text_item_end(const char* p) { return strchrnul(p, ','); }
#endif

#ifndef TAVOSHM_BLOCK_SCAN
// The ends of a write text's items in turn, each found from its item's start.
class ItemEnds {
public:
    explicit ItemEnds(const char*) {}
    const char* next(const char* item) { return text_item_end(item); }
};
#endif

}  // namespace tavoshm
