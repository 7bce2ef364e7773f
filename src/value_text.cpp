#include "value_text.h"

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <cstdint>

namespace tavoshm {
namespace {

template <typename T>
T load(const unsigned char* at) {
    T value;
    memcpy(&value, at, sizeof value);  // fields are unaligned and shared
    return value;
}

template <typename T>
int integer_text(T value, char* out) {
    char* end = std::to_chars(out, out + value_text_size, value).ptr;
    *end++ = ',';
    return static_cast<int>(end - out);
}

// Reals follow "%f": six decimals, the locale's decimal mark, the C
// library's words for infinities and NaNs.
int real_text(double value, char* out) {
    const int length = snprintf(out, value_text_size, "%f,", value);
    if (length >= 0 && length < value_text_size) return length;
    // snprintf counts what it would have written: never hand on more than
    // the buffer holds, and keep the comma that ends every value text.
    const int kept = length < 0 ? 1 : value_text_size - 1;
    out[kept - 1] = ',';
    return kept;
}

// A text field's bytes up to its first NUL, never past its width. The bytes
// are copied out first, so a publisher changing them meanwhile can't make the
// text run past the field.
int text_field(const unsigned char* at, int width, char* out) {
    memcpy(out, at, width);
    const void* nul = memchr(out, 0, width);
    const int length = nul ? static_cast<int>(static_cast<const char*>(nul) - out) : width;
    out[length] = ',';
    return length + 1;
}

}  // namespace

int format_value(const Field& field, const unsigned char* at, char* out) {
    switch (field.kind) {
    case Kind::i8: return integer_text<int>(load<std::int8_t>(at), out);
    case Kind::u8: return integer_text<int>(load<std::uint8_t>(at), out);
    case Kind::i16: return integer_text<int>(load<std::int16_t>(at), out);
    case Kind::u16: return integer_text<int>(load<std::uint16_t>(at), out);
    case Kind::i32: return integer_text(load<std::int32_t>(at), out);
    case Kind::u64: return integer_text(load<std::uint64_t>(at), out);
    case Kind::f32: return real_text(load<float>(at), out);
    case Kind::f64: return real_text(load<double>(at), out);
    case Kind::text: return text_field(at, field.width, out);
    }
    return 0;
}

}  // namespace tavoshm
