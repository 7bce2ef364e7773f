// The value text of one field: its decimal text followed by one comma.
#pragma once

#include <limits.h>

#include "region_map.h"

namespace tavoshm {

// The longest value text: "-" and the 309 integer digits of -DBL_MAX, the
// decimal mark, six decimals and the comma. The mark is one character of the
// locale, which may take up to MB_LEN_MAX bytes (two in ps_AF.UTF-8).
inline constexpr int value_text_max = 1 + 309 + MB_LEN_MAX + 6 + 1;
inline constexpr int value_text_size = value_text_max + 1;  // with room for a terminator

// The most bytes that forming one value text of `kind` stores from its
// first byte on. Integer texts are stored a few bytes at a time and may
// leave up to two bytes of scratch after their comma, which the next text
// (two bytes at least) overwrites; they still stay within their kind's
// longest text. A real may take the C library's "%f" and its terminator.
constexpr int value_text_bytes(Kind kind) {
    switch (kind) {
    case Kind::i8: return 5;    // -128,
    case Kind::u8: return 4;    // 255,
    case Kind::i16: return 7;   // -32768,
    case Kind::u16: return 6;   // 65535,
    case Kind::i32: return 12;  // -2147483648,
    case Kind::u64: return 21;  // 18446744073709551615,
    case Kind::f32: case Kind::f64: return value_text_size;
    case Kind::text: return 37;  // 36 bytes without a NUL, and the comma
    }
    return value_text_size;
}

// Whether the reals of one walk may take the library's own exact "%f". It is
// looked up at the walk's first real field, once: the locale and the
// rounding mode belong to the caller and may change between calls, not
// within one.
struct RealForm {
    signed char own = -1;  // -1: not looked up yet
};

// Forms the value text of a field of `kind`, `width` bytes wide, from its
// bytes at `at` (read once) at `out`, which has room for
// value_text_bytes(kind). Returns the text's end.
char* value_text(Kind kind, int width, const unsigned char* at, char* out, RealForm& reals);

// Value texts formed straight into a buffer: where the text ends, and the
// first byte that no text may reach.
struct StraightText {
    char* end;
    const char* limit;
    RealForm reals;
};

// Forms the value texts of up to `n` fields of one run, `step` bytes apart
// from `at`, at text.end, each while value_text_bytes(kind) still fit before
// text.limit. Returns how many it formed. One loop for each kind, by kind.
using RunTexts = int (*)(int step, const unsigned char* at, int n, StraightText& text);
extern const RunTexts run_texts_of[];

inline int run_texts(Kind kind, int step, const unsigned char* at, int n, StraightText& text) {
    return run_texts_of[static_cast<int>(kind)](step, at, n, text);
}

// "%f" of `value` exactly as the C library writes it with a "." decimal mark
// and rounding to nearest, for magnitudes below 2^64: six decimals rounded
// half to even from the exact binary value. Writes at most 28 bytes (no
// comma, no terminator) and returns the text's end, or null for larger
// magnitudes, infinities and NaNs. It takes fixed6_by_doubles where that
// answers and fixed6_exact elsewhere.
char* fixed6(double value, char* out);

// fixed6 in double arithmetic, for magnitudes below 2^32 - 1: the whole part
// and the fraction split exactly, the fraction times 10^6 rounded once. Null
// for larger magnitudes, and where that product lies within 2^-32 of a half
// millionth, so near that its rounding error could decide the last decimal.
char* fixed6_by_doubles(double value, char* out);

// fixed6 in integer arithmetic on the exact binary value, for every
// magnitude below 2^64; null elsewhere.
char* fixed6_exact(double value, char* out);

}  // namespace tavoshm
