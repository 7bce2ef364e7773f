#include "items.h"

#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

namespace tavoshm {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* item_end(const char* p) { return strchrnul(p, ','); }

bool decimal_mark_is_comma() { return strchr(localeconv()->decimal_point, ',') != nullptr; }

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

const char* read_int_item(const char* p, int* value, bool* found) {
    while (is_space(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    *found = is_digit(*p);
    const unsigned limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    unsigned magnitude = 0;
    bool saturated = false;
    for (; is_digit(*p); ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (magnitude > (limit - digit) / 10) saturated = true;
        else magnitude = magnitude * 10 + digit;
    }
    if (*found) {
        if (saturated) *value = negative ? INT_MIN : INT_MAX;
        else *value = negative ? static_cast<int>(0u - magnitude) : static_cast<int>(magnitude);
    }
    return item_end(p);
}

const char* read_real_item(const char* p, double* value, bool* found) {
    char* number_end;
    const double number = strtod(p, &number_end);
    *found = number_end != p;
    if (!decimal_mark_is_comma()) {
        *value = number;
        return item_end(number_end);
    }
    const char* comma = item_end(p);
    if (number_end > comma) *found = reread_before_comma(p, comma, value);
    else *value = number;
    return comma;
}

const char* read_text_item(const char* p, int* length) {
    const char* end = item_end(p);
    *length = static_cast<int>(end - p);
    return end;
}

}  // namespace tavoshm
