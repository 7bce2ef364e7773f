// tavoshm-http's readers of outside input before and at a write: the flat
// JSON object of a write's body, and the base64 of its Authorization header.
// The first byte picks the reader. A body read is written out again here as
// JSON and must read back to the same members; a base64 text decoded is
// encoded again here and must decode to the same bytes.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json_body.h"
#include "users.h"

namespace {

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "FINDING: %s\n", what);
    abort();
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        unsigned bits = static_cast<unsigned char>(bytes[at]) << 16;
        if (at + 1 < bytes.size()) bits |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (at + 2 < bytes.size()) bits |= static_cast<unsigned char>(bytes[at + 2]);
        out += digits[bits >> 18 & 63];
        out += digits[bits >> 12 & 63];
        out += at + 1 < bytes.size() ? digits[bits >> 6 & 63] : '=';
        out += at + 2 < bytes.size() ? digits[bits & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        std::string bytes, again;
        if (!http::base64_decode(input, bytes)) return 0;
        if (!http::base64_decode(base64(bytes), again) || again != bytes) finding("base64 does not read back");
        return 0;
    }
    std::map<std::string, std::string> members, again;
    std::string error;
    if (!http::parse_flat_object(input, members, error)) {
        if (error.empty()) finding("a refused body without a message");
        return 0;
    }
    std::string text = "{";
    for (const auto& [name, value] : members) text += (text.size() > 1 ? "," : "") + json_string(name) + ":" + json_string(value);
    text += "}";
    if (!http::parse_flat_object(text, again, error)) finding("a body written out again is refused");
    // Numbers come back as strings: only the texts are compared.
    if (again != members) finding("a body written out again reads otherwise");
    return 0;
}
