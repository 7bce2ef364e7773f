// Terminal and JSON forms of the region's texts (escape.h).
#include "escape.h"

#include <cstdio>
#include <utility>

namespace escape {
namespace {

// The well-formed UTF-8 sequence at the start of a text: its length, 0 when
// the first byte begins none, and its code point.
struct Sequence {
    std::size_t length;
    char32_t code;
};

Sequence utf8_at(std::string_view s) {
    const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(s[n]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, lead};
    std::size_t length;
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return {0, 0};
    if (s.size() < length) return {0, 0};
    for (std::size_t n = 1; n < length; ++n) {
        if ((byte(n) & 0xC0) != 0x80) return {0, 0};
        code = code << 6 | (byte(n) & 0x3F);
    }
    // Overlong forms and surrogates are no UTF-8.
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return {0, 0};
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return {0, 0};
    return {length, code};
}

// Controls, which a terminal acts on, and the formatting characters that
// reorder or hide what it shows (a right-to-left override makes "abc" look
// like "cba"; a zero-width space or a tag character shows as nothing).
bool steers_terminal(char32_t code) {
    constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F},   // C0, DEL, C1
        {0x00AD, 0x00AD},                     // soft hyphen
        {0x061C, 0x061C}, {0x180E, 0x180E},   // Arabic letter mark, Mongolian vowel separator
        {0x200B, 0x200F},                     // zero-width characters, directional marks
        {0x2028, 0x202E},                     // line and paragraph separators, embeddings and overrides
        {0x2060, 0x206F},                     // word joiner, invisible operators, isolates
        {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},   // byte order mark, interlinear annotation
        {0xE0000, 0xE007F},                   // tags
    };
    for (const auto& [first, last] : ranges)
        if (code >= first && code <= last) return true;
    return false;
}

std::string hex(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string for_terminal(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto [length, code] = utf8_at(text);
        if (length == 0 || code < 0x20 || code == 0x7F) {
            out += hex("\\x%02X", static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (steers_terminal(code)) {
            out += hex(code > 0xFFFF ? "\\U%08X" : "\\u%04X", code);
        } else {
            if (code == '"' || code == '\\') out += '\\';
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out + "\"";
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto [length, code] = utf8_at(text);
        if (length == 0) {
            out += "\\uFFFD";
            text.remove_prefix(1);
            continue;
        }
        switch (code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (!steers_terminal(code)) out.append(text.substr(0, length));
            else if (code <= 0xFFFF) out += hex("\\u%04X", code);
            else out += hex("\\u%04X", 0xD800 + ((code - 0x10000) >> 10)) + hex("\\u%04X", 0xDC00 + (code & 0x3FF));
        }
        text.remove_prefix(length);
    }
    return out + "\"";
}

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_at(text).length;
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

}  // namespace escape
