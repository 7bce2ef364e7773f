// UTF-8 as every tool reads and writes it: well-formed sequences only (no
// overlong form, no surrogate, nothing past U+10FFFF), as RFC 3629 has them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utf8 {

// The sequence at the start of a text: its length (0 when the first byte
// begins no well-formed sequence, or the text is empty) and its code point.
struct Sequence {
    std::size_t length;
    char32_t code;
};

inline Sequence at_start(std::string_view text) {
    if (text.empty()) return {0, 0};
    const unsigned char lead = text[0];
    if (lead < 0x80) return {1, lead};
    std::size_t length;
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return {0, 0};
    if (text.size() < length) return {0, 0};
    for (std::size_t n = 1; n < length; ++n) {
        const unsigned char next = text[n];
        if ((next & 0xC0) != 0x80) return {0, 0};
        code = code << 6 | (next & 0x3F);
    }
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return {0, 0};
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return {0, 0};
    return {length, code};
}

// The offset of the first byte that no well-formed sequence holds, or the
// text's length.
inline std::size_t first_bad(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Sixty-four (SSE2), thirty-two, then eight bytes of ASCII at a time: most of a text is.
#if defined(__SSE2__)
        while (at + 64 <= text.size()) {
            __m128i blocks[4];
            std::memcpy(blocks, text.data() + at, sizeof blocks);
            const __m128i high = _mm_or_si128(_mm_or_si128(blocks[0], blocks[1]), _mm_or_si128(blocks[2], blocks[3]));
            if (_mm_movemask_epi8(high)) break;
            at += 64;
        }
#endif
        std::uint64_t words[4];
        if (at + 32 <= text.size() && (std::memcpy(words, text.data() + at, 32),
                                       !((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u))) {
            at += 32;
            continue;
        }
        if (at + 8 <= text.size() && (std::memcpy(words, text.data() + at, 8), !(words[0] & 0x8080808080808080u))) {
            at += 8;
            continue;
        }
        const std::size_t length = at_start(text.substr(at)).length;
        if (length == 0) return at;
        at += length;
    }
    return at;
}

inline bool valid(std::string_view text) { return first_bad(text) == text.size(); }

// Appends the sequence of `code` (a scalar value: no surrogate, at most U+10FFFF).
inline void append(std::string& out, char32_t code) {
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
}

}  // namespace utf8
