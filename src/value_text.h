// The value text of one field: its decimal text followed by one comma.
#pragma once

#include <limits.h>

#include "field_table.h"

namespace tavoshm {

// The longest value text: "-" and the 309 integer digits of -DBL_MAX, the
// decimal mark, six decimals and the comma. The mark is one character of the
// locale, which may take up to MB_LEN_MAX bytes (two in ps_AF.UTF-8).
inline constexpr int value_text_max = 1 + 309 + MB_LEN_MAX + 6 + 1;
inline constexpr int value_text_size = value_text_max + 1;  // with room for a terminator

// Whether the reals of one walk may take the library's own exact "%f". It is
// looked up at the walk's first real field, once: the locale and the
// rounding mode belong to the caller and may change between calls, not
// within one.
struct RealForm {
    signed char own = -1;  // -1: not looked up yet
};

// Forms the value text of `field` from the field's bytes at `at` (read once)
// into `out`, which holds value_text_size bytes. Returns its length; the text
// need not be NUL-terminated.
int format_value(const Field& field, const unsigned char* at, char* out, RealForm& reals);

// "%f" of `value` exactly as the C library writes it with a "." decimal mark
// and rounding to nearest, for magnitudes below 2^64: six decimals rounded
// half to even from the exact binary value. Returns the length written to
// `out` (at most 28 bytes, no comma, no terminator), or 0 for larger
// magnitudes, infinities and NaNs.
int fixed6(double value, char* out);

}  // namespace tavoshm
