// The bytes where the map's CSV reader must look: commas, quotes and
// control bytes (below 0x20, and 0x7F; line ends among them), found 16
// bytes at a time. Every other byte only continues a field.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fieldmap::csv {

inline constexpr std::size_t block = 16;

// The stops among the 16 bytes at `bytes`, byte n as bit n, by SSE2's compares.
#if defined(__SSE2__)
inline std::uint32_t stops_sse2(const char* bytes) {
    __m128i v;
    std::memcpy(&v, bytes, block);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    const __m128i hit = _mm_or_si128(_mm_or_si128(control, marks), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
}
#endif

// The same for eight bytes read as one word, on other processors: each
// test sets a byte's top bit exactly (no carry crosses a byte), then the top
// bits are gathered into the low eight bits.
inline std::uint32_t stops_in_word(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u, low7 = 0x7F7F7F7F7F7F7F7Fu, top = ~low7;
    const auto is_zero = [&](std::uint64_t x) { return ~(((x & low7) + low7) | x) & top; };
    const std::uint64_t control = ~(((word & low7) + 0x60 * ones) | word) & top;  // below 0x20
    const std::uint64_t hit = control | is_zero(word ^ (',' * ones)) | is_zero(word ^ ('"' * ones)) |
                              is_zero(word ^ (0x7F * ones));
    return static_cast<std::uint32_t>(((hit >> 7) * 0x0102040810204080u) >> 56);
}

inline std::uint32_t stops_words(const char* bytes) {
    static_assert(std::endian::native == std::endian::little, "byte n of a word is bit 8n");
    std::uint64_t words[2];
    std::memcpy(words, bytes, block);
    return stops_in_word(words[0]) | stops_in_word(words[1]) << 8;
}

// The stops among the 16 bytes at `bytes`, byte n as bit n.
inline std::uint32_t stops(const char* bytes) {
#if defined(__SSE2__)
    return stops_sse2(bytes);
#else
    return stops_words(bytes);
#endif
}

// The stops of the text's last bytes from `at`, fewer than 16, and of the
// bytes past its end, which count as stops as a NUL would.
[[gnu::noinline]] inline std::uint32_t stops_of_tail(std::string_view text, std::size_t at) {
    char tail[block] = {};
    if (at < text.size()) std::memcpy(tail, text.data() + at, text.size() - at);
    return stops(tail);
}

// The stops of the 16 bytes of `text` from `at`; past its end every byte
// counts as a stop, as a NUL would. Reads no byte outside the text. Inline,
// but for the text's tail: it is called for every 16 bytes of a map.
[[gnu::always_inline]] inline std::uint32_t stops_at(std::string_view text, std::size_t at) {
    if (at <= text.size() && text.size() - at >= block) [[likely]]
        return stops(text.data() + at);
    return stops_of_tail(text, at);
}

// The stops of a text in order from a byte on, 16 bytes looked at a time.
class Stops {
public:
    Stops(std::string_view text, std::size_t from) : text_(text) { restart(from); }

    // Goes on from byte `from` instead.
    void restart(std::size_t from) {
        window_ = from;
        ahead_ = stops_at(text_, from);
    }

    // Where the next stop lies; past the text's end every byte is one.
    std::size_t next() {
        while (ahead_ == 0) ahead_ = stops_at(text_, window_ += block);
        const std::size_t stop = window_ + std::countr_zero(ahead_);
        ahead_ &= ahead_ - 1;
        return stop;
    }

    // The byte of a stop: a line end past the text's end.
    char byte_at(std::size_t stop) const { return stop < text_.size() ? text_[stop] : '\n'; }

private:
    std::string_view text_;
    std::size_t window_;    // the first of 16 bytes looked at,
    std::uint32_t ahead_;  // and their stops not yet passed
};

}  // namespace fieldmap::csv
