// The numeric conditions a test may change, the numeric locale and the
// floating-point rounding mode, set for one scope and put back when it ends,
// however it ends (a failed ASSERT returns early): a later test never runs
// under an earlier one's conditions.
#pragma once

#include <fenv.h>
#include <locale.h>

#include <string>
#include <vector>

namespace tavoshm::test {

// Where a rounding mode is set. On x86-64 the x87 control word and MXCSR
// each hold one: the C library's "%f" and strtod consult the x87 one, double
// arithmetic the SSE one, so each may differ from the default alone.
enum class ControlWord { both, x87, sse };

struct Rounding {
    int mode;
    ControlWord word;
    const char* name;
};

// Every mode other than rounding to nearest, set through fesetround and, on
// x86-64, in each control word alone.
inline std::vector<Rounding> other_roundings() {
    std::vector<Rounding> roundings = {
        {FE_UPWARD, ControlWord::both, "Upward"},
        {FE_DOWNWARD, ControlWord::both, "Downward"},
        {FE_TOWARDZERO, ControlWord::both, "TowardZero"},
    };
#if defined(__x86_64__)
    roundings.insert(roundings.end(), {
        {FE_UPWARD, ControlWord::x87, "Upward_x87"},
        {FE_DOWNWARD, ControlWord::x87, "Downward_x87"},
        {FE_TOWARDZERO, ControlWord::x87, "TowardZero_x87"},
        {FE_UPWARD, ControlWord::sse, "Upward_sse"},
        {FE_DOWNWARD, ControlWord::sse, "Downward_sse"},
        {FE_TOWARDZERO, ControlWord::sse, "TowardZero_sse"},
    });
#endif
    return roundings;
}

class NumericConditions {
public:
    NumericConditions() : locale_(setlocale(LC_NUMERIC, nullptr)) { fegetenv(&environment_); }
    ~NumericConditions() {
        fesetenv(&environment_);
        setlocale(LC_NUMERIC, locale_.c_str());
    }
    NumericConditions(const NumericConditions&) = delete;
    NumericConditions& operator=(const NumericConditions&) = delete;

    // False when the locale is not installed; the numeric locale then stays.
    bool set_locale(const char* name) { return setlocale(LC_NUMERIC, name) != nullptr; }

    void set_rounding(const Rounding& rounding) {
#if defined(__x86_64__)
        // FE_* are the x87 control word's rounding bits; MXCSR holds the same
        // two bits three places higher.
        if (rounding.word == ControlWord::x87) {
            unsigned short control;
            __asm__ volatile("fnstcw %0" : "=m"(control));
            control = static_cast<unsigned short>((control & ~0x0C00) | rounding.mode);
            __asm__ volatile("fldcw %0" : : "m"(control));
            return;
        }
        if (rounding.word == ControlWord::sse) {
            unsigned status;
            __asm__ volatile("stmxcsr %0" : "=m"(status));
            status = (status & ~0x6000u) | static_cast<unsigned>(rounding.mode) << 3;
            __asm__ volatile("ldmxcsr %0" : : "m"(status));
            return;
        }
#endif
        fesetround(rounding.mode);
    }

private:
    std::string locale_;
    fenv_t environment_;
};

}  // namespace tavoshm::test
