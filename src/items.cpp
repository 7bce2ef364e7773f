// The real items that the C library reads: every form but the plain
// decimals of items.h, and every item under another locale or rounding mode.
#include "items.h"

#include <math.h>
#include <stdlib.h>

#include "numeric_env.h"

namespace tavoshm {
namespace {

// Where the decimal mark is a comma, strtod would read "1,5" as one number.
// Only a number with no mark and no exponent yet can run on across the comma,
// so the item's own bytes are white space, a sign and (hex) digits: read them
// alone from a copy. Leading zeros are dropped to keep the copy small; digits
// beyond what the copy holds make the number overflow anyway. The item may
// also hold no number of its own at all (",5" or "-,5"): then it has none.
bool reread_before_comma(const char* p, const char* comma, double* value) {
    char copy[1024];
    int n = 0;
    while (is_space(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') copy[n++] = *p++;
    const bool hex = p[0] == '0' && (p[1] | 0x20) == 'x';
    if (hex) {
        copy[n++] = *p++;
        copy[n++] = *p++;
    }
    while (p + 1 < comma && *p == '0') ++p;
    if (comma - p >= static_cast<long>(sizeof copy) - n) {
        *value = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    memcpy(copy + n, p, comma - p);
    copy[n + (comma - p)] = '\0';
    char* end;
    *value = strtod(copy, &end);
    return end != copy;
}

}  // namespace

#if defined(__arm__)
constexpr std::array<bool, 256> item_stops = [] {
    std::array<bool, 256> stops{};
    stops[','] = stops['\0'] = true;
    return stops;
}();
#endif

RealReading real_reading() {
    if (default_numeric_env()) return RealReading::own;
    return decimal_mark_has_comma() ? RealReading::c_library_comma_mark : RealReading::c_library;
}

const char* read_c_library_real(const char* p, double* value, bool* found, RealReading reading) {
    char* number_end;
    const double number = strtod(p, &number_end);
    *found = number_end != p;
    if (reading != RealReading::c_library_comma_mark) {
        *value = number;
        return item_end(number_end);
    }
    const char* comma = item_end(p);
    if (number_end > comma) *found = reread_before_comma(p, comma, value);
    else *value = number;
    return comma;
}

}  // namespace tavoshm
