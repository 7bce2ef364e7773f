// Decimal numbers as digit strings, for exact products of a value text and
// a scale: 215 times 0.1 is 21.5, where doubles would give 21.500000000000004.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace fieldmap::decimal {

// digits × 10^-fraction, negative when `negative`.
struct Number {
    bool negative = false;
    std::string digits;  // at least one
    int fraction = 0;    // how many of `digits` follow the decimal point

    bool is_zero() const { return digits.find_first_not_of('0') == std::string::npos; }

    // Plain decimal form: no leading zeros before the point but one, no
    // trailing zeros after it, no point without a digit after it, no "-0".
    std::string text() const {
        std::string whole = digits.substr(0, digits.size() - fraction);
        std::string part = digits.substr(digits.size() - fraction);
        whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
        part.erase(std::min(part.find_last_not_of('0') + 1, part.size()));
        if (whole.empty()) whole = "0";
        std::string out = negative && !is_zero() ? "-" : "";
        return out + whole + (part.empty() ? "" : "." + part);
    }
};

// [+-]? then digits with one optional point and at least one digit.
inline std::optional<Number> parse(std::string_view text) {
    Number number;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) number.negative = text[at++] == '-';
    bool point = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            number.digits += c;
            if (point) ++number.fraction;
        } else {
            return std::nullopt;
        }
    }
    if (number.digits.empty()) return std::nullopt;
    return number;
}

inline Number multiply(const Number& a, const Number& b) {
    std::string product(a.digits.size() + b.digits.size(), 0);  // digit values, most significant first
    for (std::size_t i = a.digits.size(); i-- > 0;) {
        int carry = 0;
        for (std::size_t j = b.digits.size(); j-- > 0;) {
            const int at = i + j + 1;
            const int sum = product[at] + (a.digits[i] - '0') * (b.digits[j] - '0') + carry;
            product[at] = sum % 10;
            carry = sum / 10;
        }
        product[i] += carry;
    }
    for (char& digit : product) digit += '0';
    return {a.negative != b.negative, product, a.fraction + b.fraction};
}

namespace detail {

// Digit strings without leading zeros ("" for zero), as the division's
// remainder keeps them.
inline bool at_least(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a >= b;
}

inline void subtract(std::string& a, const std::string& b) {  // a >= b
    int borrow = 0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        const std::size_t i = a.size() - 1 - n;
        int digit = a[i] - '0' - borrow - (n < b.size() ? b[b.size() - 1 - n] - '0' : 0);
        borrow = digit < 0;
        a[i] = static_cast<char>('0' + digit + 10 * borrow);
    }
    a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
}

}  // namespace detail

// The quotient a / b (b not zero) as a text that strtod reads into the
// double nearest the exact quotient: its first `significant` digits and,
// where the quotient goes on, a last digit 1 past them. No double lies
// halfway between two others at more than 800 significant digits, so
// strtod rounds that text as it would round the exact quotient.
inline std::string quotient_text(const Number& a, const Number& b, int significant = 800) {
    std::string divisor = b.digits;
    divisor.erase(0, std::min(divisor.find_first_not_of('0'), divisor.size()));
    std::string quotient, remainder;
    int given = 0;  // significant digits in `quotient`
    std::size_t next = 0;
    while (next < a.digits.size() || (!remainder.empty() && given < significant)) {
        remainder += next < a.digits.size() ? a.digits[next++] : '0';
        remainder.erase(0, std::min(remainder.find_first_not_of('0'), remainder.size()));
        char digit = '0';
        while (detail::at_least(remainder, divisor)) detail::subtract(remainder, divisor), ++digit;
        quotient += digit;
        if (given > 0 || digit != '0') ++given;
    }
    // quotient × 10^-(its digits past a's) × 10^(b.fraction - a.fraction)
    long exponent = static_cast<long>(a.digits.size()) - static_cast<long>(quotient.size()) + b.fraction - a.fraction;
    if (!remainder.empty()) quotient += '1', --exponent;
    return std::string(a.negative != b.negative ? "-" : "") + quotient + "e" + std::to_string(exponent);
}

}  // namespace fieldmap::decimal
