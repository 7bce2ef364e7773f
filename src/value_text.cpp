// The value text of each field kind, one field at a time or a run at a
// time. The digits come from integer_text.h, the library's own "%f" from
// fixed6.h.
#include "value_text.h"

#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <iterator>

#include "fixed6.h"
#include "integer_text.h"
#include "numeric_env.h"

namespace tavoshm {
namespace {

template <typename T>
T load(const unsigned char* at) {
    T value;
    memcpy(&value, at, sizeof value);  // fields are unaligned and shared
    return value;
}

// The run loops form numbers below 1000 inline and longer ones apart: inlined
// whole, the longer paths would crowd the loops' registers (on 32-bit ARM,
// spills in every loop).
[[gnu::noinline]] char* decimal_from_1000(std::uint32_t n, char* out) { return digits::decimal_from_1000(n, out); }
[[gnu::noinline]] char* decimal_from_2_to_the_32(std::uint64_t n, char* out) { return digits::decimal(n, out); }

char* decimal(std::uint32_t n, char* out) { return n < 1000 ? digits::leading_group(n, out) : decimal_from_1000(n, out); }

char* decimal(std::int32_t value, char* out) {
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    return decimal(magnitude, out);
}

char* decimal(std::uint64_t n, char* out) {
    return n >> 32 == 0 ? decimal(static_cast<std::uint32_t>(n), out) : decimal_from_2_to_the_32(n, out);
}

template <typename T>
char* integer_text(T value, char* out) {
    out = decimal(value, out);
    *out = ',';
    return out + 1;
}

// The C library's "%f,". snprintf counts what it would have written: never
// hand on more than the buffer holds, and keep the comma that ends every
// value text.
char* c_library_text(double value, char* out) {
    const int length = snprintf(out, value_text_size, "%f,", value);
    if (length >= 0 && length < value_text_size) return out + length;
    const int kept = length < 0 ? 1 : value_text_size - 1;
    out[kept - 1] = ',';
    return out + kept;
}

// Reals follow "%f": six decimals, the locale's decimal mark, the C
// library's words for infinities and NaNs. The library's own form takes the
// usual magnitudes under the default locale and rounding mode.
char* real_text(double value, char* out, RealForm form) {
    if (form == RealForm::own) {
        if (char* end = fixed6(value, out)) {
            *end = ',';
            return end + 1;
        }
    }
    return c_library_text(value, out);
}

// A text field's bytes up to its first NUL, never past its width. The bytes
// are copied out first, so a publisher changing them meanwhile can't make the
// text run past the field.
constexpr int widest_text = 36;
static_assert(value_text_bytes(Kind::text) == widest_text + 1);
constexpr bool texts_fit() {
    for (const Field& field : fields)
        if (field.kind == Kind::text && field.width > widest_text) return false;
    return true;
}
static_assert(texts_fit());

char* text_field(const unsigned char* at, int width, char* out) {
    char bytes[widest_text];
    memcpy(bytes, at, width);
    const void* nul = memchr(bytes, 0, width);
    const int length = nul ? static_cast<int>(static_cast<const char*>(nul) - bytes) : width;
    memcpy(out, bytes, length);
    out[length] = ',';
    return out + length + 1;
}

constexpr bool is_real(Kind kind) { return kind == Kind::f32 || kind == Kind::f64; }

// The form of the walk's reals, looked up at its first real and kept.
RealForm real_form(RealForm& reals) {
    if (reals == RealForm::not_looked_up) reals = default_numeric_env() ? RealForm::own : RealForm::c_library;
    return reals;
}

// The value text of one field of `kind` at `out`; returns its end. `reals`
// matters for reals only.
template <Kind kind>
char* field_text(const unsigned char* at, int width, char* out, RealForm reals) {
    if constexpr (kind == Kind::i8) return integer_text<std::int32_t>(load<std::int8_t>(at), out);
    if constexpr (kind == Kind::u8) return integer_text<std::int32_t>(load<std::uint8_t>(at), out);
    if constexpr (kind == Kind::i16) return integer_text<std::int32_t>(load<std::int16_t>(at), out);
    if constexpr (kind == Kind::u16) return integer_text<std::int32_t>(load<std::uint16_t>(at), out);
    if constexpr (kind == Kind::i32) return integer_text(load<std::int32_t>(at), out);
    if constexpr (kind == Kind::u64) return integer_text(load<std::uint64_t>(at), out);
    if constexpr (kind == Kind::f32) return real_text(load<float>(at), out, reals);
    if constexpr (kind == Kind::f64) return real_text(load<double>(at), out, reals);
    if constexpr (kind == Kind::text) return text_field(at, width, out);
}

// The value texts of `n` fields of a run of `kind`, with no room test;
// returns their end.
template <Kind kind>
char* straight_run(int step, const unsigned char* at, int n, char* out) {
    RealForm reals = RealForm::not_looked_up;
    if constexpr (is_real(kind)) real_form(reals);
    for (int k = 0; k < n; ++k, at += step) out = field_text<kind>(at, step, out, reals);
    return out;
}

// The value texts of a run of `kind`; returns how many it formed. A run
// whose longest texts all fit is formed with no test per field; else each
// text is formed while its kind's longest text still fits.
template <Kind kind>
int run_texts(int step, const unsigned char* at, int n, StraightText& text) {
    constexpr int most = value_text_bytes(kind);
    const RealForm reals = is_real(kind) ? real_form(text.reals) : RealForm::not_looked_up;
    char* out = text.end;
    int k = 0;
    if (text.limit - out >= static_cast<long>(n) * most) {
        for (; k < n; ++k, at += step) out = field_text<kind>(at, step, out, reals);
    } else {
        for (; k < n && text.limit - out >= most; ++k, at += step) out = field_text<kind>(at, step, out, reals);
    }
    text.end = out;
    return k;
}

}  // namespace

char* form_field(Kind kind, int width, const unsigned char* at, char* out, RealForm& reals) {
    switch (kind) {
    case Kind::i8: return field_text<Kind::i8>(at, width, out, reals);
    case Kind::u8: return field_text<Kind::u8>(at, width, out, reals);
    case Kind::i16: return field_text<Kind::i16>(at, width, out, reals);
    case Kind::u16: return field_text<Kind::u16>(at, width, out, reals);
    case Kind::i32: return field_text<Kind::i32>(at, width, out, reals);
    case Kind::u64: return field_text<Kind::u64>(at, width, out, reals);
    case Kind::f32: return field_text<Kind::f32>(at, width, out, real_form(reals));
    case Kind::f64: return field_text<Kind::f64>(at, width, out, real_form(reals));
    case Kind::text: return field_text<Kind::text>(at, width, out, reals);
    }
    return out;
}

constexpr RunFormer run_formers[] = {run_texts<Kind::i8>,  run_texts<Kind::u8>,  run_texts<Kind::i16>,
                                     run_texts<Kind::u16>, run_texts<Kind::i32>, run_texts<Kind::u64>,
                                     run_texts<Kind::f32>, run_texts<Kind::f64>, run_texts<Kind::text>};
static_assert(std::size(run_formers) == static_cast<int>(Kind::text) + 1, "a loop for every kind, in Kind's order");

constexpr StraightFormer straight_formers[] = {
    straight_run<Kind::i8>,  straight_run<Kind::u8>,  straight_run<Kind::i16>,
    straight_run<Kind::u16>, straight_run<Kind::i32>, straight_run<Kind::u64>,
    straight_run<Kind::f32>, straight_run<Kind::f64>, straight_run<Kind::text>};
static_assert(std::size(straight_formers) == std::size(run_formers));

}  // namespace tavoshm
