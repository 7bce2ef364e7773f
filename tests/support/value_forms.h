// The form of each kind's value text, as the readers' tests check it in an
// answer: "%d" and "%llu" texts within the kind's range, "%f" texts with the
// locale's mark, and the words for infinities and NaNs.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <string>

#include "region_map.h"

namespace tavoshm::test {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "%d"/"%llu": an optional minus sign (only where the kind is signed), then
// decimal digits without a leading zero, within the kind's range.
inline bool integer_form(const std::string& token, Kind kind) {
    const bool signed_kind = kind == Kind::i8 || kind == Kind::i16 || kind == Kind::i32;
    std::size_t at = token[0] == '-' && signed_kind ? 1 : 0;
    if (at == token.size() || (token[at] == '0' && token.size() > at + 1)) return false;
    for (std::size_t n = at; n < token.size(); ++n)
        if (!is_digit(token[n])) return false;
    errno = 0;
    if (kind == Kind::u64) return token.size() <= 20 && (strtoull(token.c_str(), nullptr, 10), errno == 0);
    const long long value = strtoll(token.c_str(), nullptr, 10);
    switch (kind) {
    case Kind::i8: return value >= -128 && value <= 127;
    case Kind::u8: return value <= 255;
    case Kind::i16: return value >= -32768 && value <= 32767;
    case Kind::u16: return value <= 65535;
    default: return value >= INT_MIN && value <= INT_MAX;
    }
}

// "%f": an optional minus, integer digits, the locale's mark, six decimals;
// or the words for infinity and not-a-number. It must parse back whole.
inline bool real_form(const std::string& token, char mark) {
    const std::size_t at = token[0] == '-' ? 1 : 0;
    const std::string body = token.substr(at);
    if (body == "inf" || body == "nan") return true;
    const std::size_t dot = body.find(mark);
    if (dot == std::string::npos || dot == 0 || body.size() - dot != 7) return false;
    for (std::size_t n = 0; n < body.size(); ++n)
        if (n != dot && !is_digit(body[n])) return false;
    char* end;
    strtod(token.c_str(), &end);
    return *end == '\0';
}

}  // namespace tavoshm::test
