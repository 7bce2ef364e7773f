// The tools' two forms of a region text (dump's and read's on a terminal, and
// dump --json's) over arbitrary bytes. Each is checked against readings of
// its own written here: the terminal form is valid UTF-8 with no control
// character and no bidirectional override, and unescapes to exactly the
// input; the JSON form is valid UTF-8 with no raw control character, and
// decodes to the input with each byte that is no UTF-8 as U+FFFD. Whether a
// byte begins well-formed UTF-8 is decided here from the Unicode standard's
// table of well-formed sequences, independently of the escaper.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "escape.h"

namespace {

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "FINDING: %s\n", what);
    abort();
}

// The length of the well-formed sequence at `at` (Unicode table 3-7), 0 when
// none begins there.
std::size_t well_formed(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t n) { return at + n < s.size() ? static_cast<unsigned char>(s[at + n]) : 0x100u; };
    const unsigned lead = byte(0);
    const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    if (lead <= 0x7F) return 1;
    if (in(lead, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
    unsigned second_low = 0x80, second_high = 0xBF;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
    if (in(lead, 0xE0, 0xEF))
        return in(byte(1), second_low, second_high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    if (in(lead, 0xF0, 0xF4))
        return in(byte(1), second_low, second_high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
}

char32_t code_at(std::string_view s, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(s[at + n]); };
    if (length == 1) return byte(0);
    char32_t code = byte(0) & (0x7F >> length);
    for (std::size_t n = 1; n < length; ++n) code = code << 6 | (byte(n) & 0x3F);
    return code;
}

std::string utf8_of(char32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t length = well_formed(s, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

unsigned hex_value(std::string_view s, std::size_t at, std::size_t digits) {
    if (at + digits > s.size()) finding("an escape cut short");
    unsigned value = 0;
    for (std::size_t n = 0; n < digits; ++n) {
        const char c = s[at + n];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) finding("an escape with a character that is no hex digit");
        value = value << 4 | digit;
    }
    return value;
}

// Code points that act on a terminal or reorder what it shows.
bool acts_on_a_terminal(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0x200E || code == 0x200F;
}

void check_terminal_form(std::string_view text) {
    const std::string shown = escape::for_terminal(text);
    if (!valid_utf8(shown)) finding("terminal form: no UTF-8");
    if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') finding("terminal form: not quoted");
    std::string back;
    for (std::size_t at = 1; at + 1 < shown.size();) {
        const std::size_t length = well_formed(shown, at);
        const char32_t code = code_at(shown, at, length);
        if (acts_on_a_terminal(code)) finding("terminal form: a code point that steers a terminal, unescaped");
        if (code == '"') finding("terminal form: a quote unescaped");
        if (code != '\\') {
            back.append(shown.substr(at, length));
            at += length;
            continue;
        }
        if (at + 2 >= shown.size()) finding("terminal form: a lone backslash at the end");
        const char kind = shown[at + 1];
        if (kind == '"' || kind == '\\') back += kind, at += 2;
        else if (kind == 'x') back += static_cast<char>(hex_value(shown, at + 2, 2)), at += 4;
        else if (kind == 'u') back += utf8_of(hex_value(shown, at + 2, 4)), at += 6;
        else if (kind == 'U') back += utf8_of(hex_value(shown, at + 2, 8)), at += 10;
        else finding("terminal form: an unknown escape");
    }
    if (back != text) finding("terminal form: does not give the text back");
}

void check_json_form(std::string_view text) {
    const std::string json = escape::json_string(text);
    if (!valid_utf8(json)) finding("JSON form: no UTF-8");
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') finding("JSON form: not quoted");
    std::u32string decoded;
    for (std::size_t at = 1; at + 1 < json.size();) {
        const std::size_t length = well_formed(json, at);
        const char32_t code = code_at(json, at, length);
        if (code < 0x20) finding("JSON form: a raw control character");
        if (code == '"') finding("JSON form: a quote unescaped");
        if (code != '\\') {
            decoded += code;
            at += length;
            continue;
        }
        if (at + 2 >= json.size()) finding("JSON form: a lone backslash at the end");
        const char kind = json[at + 1];
        at += 2;
        switch (kind) {
        case '"': case '\\': case '/': decoded += kind; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'u': {
            char32_t unit = hex_value(json, at, 4);
            at += 4;
            if (unit >= 0xDC00 && unit <= 0xDFFF) finding("JSON form: a lone low surrogate");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (json.compare(at, 2, "\\u") != 0) finding("JSON form: a lone high surrogate");
                const char32_t low = hex_value(json, at + 2, 4);
                if (low < 0xDC00 || low > 0xDFFF) finding("JSON form: a high surrogate without its low one");
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                at += 6;
            }
            decoded += unit;
            break;
        }
        default: finding("JSON form: an escape JSON does not have");
        }
    }
    std::u32string expected;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = well_formed(text, at);
        expected += length ? code_at(text, at, length) : U'\uFFFD';
        at += length ? length : 1;
    }
    if (decoded != expected) finding("JSON form: does not decode to the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    if (escape::is_utf8(text) != valid_utf8(text)) finding("is_utf8 differs from the standard's table");
    check_terminal_form(text);
    check_json_form(text);
    return 0;
}
