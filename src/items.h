// Reading the items of a write text. An item runs from `p` up to the next
// comma or the end of the text; each reader returns where its item ends (the
// comma or the NUL), so the caller finds the next item without a second scan.
#pragma once

namespace tavoshm {

// "%d": white space, an optional sign, decimal digits; whatever follows up to
// the comma is ignored. A number outside the int range saturates to INT_MIN
// or INT_MAX. `found` tells whether the item held a number at all.
const char* read_int_item(const char* p, int* value, bool* found);

// "%lf" as strtod reads it, from the item's own bytes only, also where the
// locale's decimal mark is a comma.
const char* read_real_item(const char* p, double* value, bool* found);

// The double of a plain decimal item (white space, a sign, digits with an
// optional "." and exponent, at most 19 significant digits) exactly as
// strtod reads it under a "." decimal mark and rounding to nearest, where
// one exact operation gives it; `end` is where strtod would stop. Returns
// false, having stored nothing, for every other item: strtod reads those.
bool read_plain_decimal(const char* p, double* value, const char** end);

// The item's bytes as they stand; `length` counts them.
const char* read_text_item(const char* p, int* length);

}  // namespace tavoshm
