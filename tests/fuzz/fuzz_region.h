// What the fuzz targets share: a private /dev/shm with the region object in
// it, a mapping of our own to place and compare bytes (a stand-in publisher,
// independent of the library's mapping), and the conditions a run varies:
// the numeric locale and the floating-point rounding mode.
#pragma once

#include <fenv.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "region_map.h"
#include "support/private_shm.h"

namespace tavoshm::fuzz {

inline unsigned char* region = nullptr;

// Called from LLVMFuzzerInitialize, before libFuzzer starts any thread.
inline void enter_region() {
    std::string why;
    if (!test::enter_private_shm(&why)) {
        fprintf(stderr, "fuzz target: no private /dev/shm here (%s)\n", why.c_str());
        exit(3);  // not 77, which libFuzzer gives a finding
    }
    region = test::map_new_region();
    if (!region) abort();
}

template <typename T>
T load(int offset) {
    T value;
    memcpy(&value, region + offset, sizeof value);
    return value;
}

[[noreturn]] inline void finding(const char* what, const std::string& detail = "") {
    fprintf(stderr, "FINDING: %s %s\n", what, detail.c_str());
    abort();
}

// The locale and rounding mode of one run, chosen by one input byte; the
// defaults are restored afterwards.
struct Conditions {
    explicit Conditions(std::uint8_t choice) {
        static const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
        comma = choice & 4;
        if (comma && !setlocale(LC_NUMERIC, "de_DE.UTF-8")) comma = false;
        fesetround(modes[choice & 3]);
    }
    ~Conditions() {
        fesetround(FE_TONEAREST);
        if (comma) setlocale(LC_NUMERIC, "C");
    }
    bool comma;
};

// The value text of the field as the C library's own formatted output gives
// it, without the comma.
inline std::string reference_text(const Field& field) {
    char text[400];
    const int at = field.offset;
    switch (field.kind) {
    case Kind::i8: snprintf(text, sizeof text, "%d", load<std::int8_t>(at)); break;
    case Kind::u8: snprintf(text, sizeof text, "%d", load<std::uint8_t>(at)); break;
    case Kind::i16: snprintf(text, sizeof text, "%d", load<std::int16_t>(at)); break;
    case Kind::u16: snprintf(text, sizeof text, "%d", load<std::uint16_t>(at)); break;
    case Kind::i32: snprintf(text, sizeof text, "%d", load<std::int32_t>(at)); break;
    case Kind::u64: snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(load<std::uint64_t>(at))); break;
    case Kind::f32: snprintf(text, sizeof text, "%f", static_cast<double>(load<float>(at))); break;
    case Kind::f64: snprintf(text, sizeof text, "%f", load<double>(at)); break;
    case Kind::text: return std::string(reinterpret_cast<const char*>(region + at), strnlen(reinterpret_cast<const char*>(region + at), field.width));
    }
    return text;
}

}  // namespace tavoshm::fuzz

// Every target that includes this header is one source file, so the
// initializer that libFuzzer looks for can live here once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavoshm::fuzz::enter_region();
    return 0;
}
