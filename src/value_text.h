// The value text of one field: its decimal text followed by one comma.
#pragma once

#include "field_table.h"

namespace tavoshm {

// The longest value text: "-" and the 309 integer digits of -DBL_MAX, the
// decimal mark, six decimals and the comma.
inline constexpr int value_text_max = 318;
inline constexpr int value_text_size = value_text_max + 1;  // with room for a terminator

// Forms the value text of `field` from the field's bytes at `at` (read once)
// into `out`, which holds value_text_size bytes. Returns its length; the text
// need not be NUL-terminated.
int format_value(const Field& field, const unsigned char* at, char* out);

}  // namespace tavoshm
