// Terminal, JSON and CSV forms of the region's texts (escape.h).
#include "escape.h"

#include <cstdio>
#include <utility>

#include "utf8.h"

namespace escape {
namespace {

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
        const auto [length, code] = utf8::at_start(text);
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
        const auto [length, code] = utf8::at_start(text);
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

bool is_utf8(std::string_view text) { return utf8::valid(text); }

std::string csv_cell(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace escape
