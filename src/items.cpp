#include "items.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <cstdint>

#include "numeric_env.h"

namespace tavoshm {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* item_end(const char* p) { return strchrnul(p, ','); }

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

// The powers of ten that doubles hold exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Decimal digits into `digits`, counting the significant ones; false once
// there are more than 19 of them, which a 64-bit integer may not hold.
bool take_digits(const char*& p, std::uint64_t& digits, int& significant, int& scale, int scale_step) {
    for (; is_digit(*p); ++p) {
        scale += scale_step;
        if (digits == 0 && *p == '0') continue;
        if (++significant > 19) return false;
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
    }
    return true;
}

}  // namespace

bool read_plain_decimal(const char* p, double* value, const char** end) {
    while (is_space(*p)) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (p[0] == '0' && (p[1] | 0x20) == 'x') return false;  // a hexadecimal real
    const char* const first_digit = p;
    std::uint64_t digits = 0;
    int significant = 0, scale = 0;
    if (!take_digits(p, digits, significant, scale, 0)) return false;
    const bool whole_digits = p != first_digit;
    if (*p == '.') {
        const char* const fraction = ++p;
        if (!take_digits(p, digits, significant, scale, -1)) return false;
        if (!whole_digits && p == fraction) return false;  // "." alone: no number
    } else if (!whole_digits) {
        return false;  // no number, or a word such as inf or nan
    }
    // An exponent counts only with a digit; strtod stops before a bare "e".
    if ((*p | 0x20) == 'e') {
        const char* q = p + 1;
        const bool exponent_negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        if (is_digit(*q)) {
            int exponent = 0;
            for (; is_digit(*q); ++q)
                if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
            scale += exponent_negative ? -exponent : exponent;
            p = q;
        }
    }
    double number = 0.0;
    if (digits != 0) {
        // Clinger's exact case: the digits and the power of ten are both
        // exact doubles, so one correctly rounded operation gives the double
        // nearest to the decimal.
        if (digits > (1ull << 53) || scale < -22 || scale > 22) return false;
        number = static_cast<double>(digits);
        number = scale < 0 ? number / exact_powers_of_ten[-scale] : number * exact_powers_of_ten[scale];
    }
    *value = negative ? -number : number;
    *end = p;
    return true;
}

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
    const char* plain_end;
    if (default_numeric_env() && read_plain_decimal(p, value, &plain_end)) {
        *found = true;
        return item_end(plain_end);
    }
    char* number_end;
    const double number = strtod(p, &number_end);
    *found = number_end != p;
    if (!decimal_mark_has_comma()) {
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
