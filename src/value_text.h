// The value text of one field: its decimal text followed by one comma.
#pragma once

#include <limits.h>

#include "region_map.h"

namespace tavoshm {

// The longest value text: "-" and the 309 integer digits of -DBL_MAX, the
// decimal mark, six decimals and the comma. The mark is one character of the
// locale, which may take up to MB_LEN_MAX bytes (two in ps_AF.UTF-8).
inline constexpr int value_text_max = 1 + 309 + MB_LEN_MAX + 6 + 1;
static_assert(value_text_max == longest_value_text - 1 + MB_LEN_MAX);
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

// Who forms the reals of one walk: the library's own exact "%f" under the
// default numeric locale and rounding mode, the C library's "%f" under any
// other. Looked up at the walk's first real field, once: the locale and the
// rounding mode belong to the caller and may change between calls, not
// within one.
enum class RealForm : unsigned char { not_looked_up, own, c_library };

// Forms the value text of a field of `kind`, `width` bytes wide, from its
// bytes at `at` (read once) at `out`, which has room for
// value_text_bytes(kind). Returns the text's end.
char* form_field(Kind kind, int width, const unsigned char* at, char* out, RealForm& reals);

// Value texts formed straight into a buffer: where the text ends, and the
// first byte that no text may reach.
struct StraightText {
    char* end;
    const char* limit;
    RealForm reals;
};

// Forms the value texts of up to `n` fields of one run of `kind`, `step`
// bytes apart from `at`, at text.end, each while value_text_bytes(kind)
// still fits before text.limit. Returns how many it formed. One loop for
// each kind, reached through a table by kind.
using RunFormer = int (*)(int step, const unsigned char* at, int n, StraightText& text);
[[gnu::visibility("hidden")]] extern const RunFormer run_formers[];

inline int form_run(Kind kind, int step, const unsigned char* at, int n, StraightText& text) {
    return run_formers[static_cast<int>(kind)](step, at, n, text);
}

// The same loops without a room test, for a caller that has room for
// n * value_text_bytes(kind) at `out`; returns the text's end. The reals'
// form is looked up once for the call.
using StraightFormer = char* (*)(int step, const unsigned char* at, int n, char* out);
[[gnu::visibility("hidden")]] extern const StraightFormer straight_formers[];

inline char* form_run_straight(Kind kind, int step, const unsigned char* at, int n, char* out) {
    return straight_formers[static_cast<int>(kind)](step, at, n, out);
}

}  // namespace tavoshm
