// What the C library's number texts depend on beyond the number itself: the
// numeric locale's decimal mark and the floating-point rounding mode. The
// library's own exact real conversions stand in for "%f" and strtod only
// where both are the default ones; everywhere else the C library does the work.
#pragma once

#include <langinfo.h>

namespace tavoshm {

inline bool decimal_mark_is_point() {
    const char* mark = nl_langinfo(RADIXCHAR);
    return mark[0] == '.' && mark[1] == '\0';
}

// Where it is, strtod may read a number on across the comma that ends an
// item.
inline bool decimal_mark_has_comma() {
    for (const char* mark = nl_langinfo(RADIXCHAR); *mark; ++mark)
        if (*mark == ',') return true;
    return false;
}

// Read from the control registers: fegetround lives in libm, which the
// library does not link. On x86-64 both the SSE and the x87 modes must be
// the default, whichever of them the C library consults.
inline bool rounding_to_nearest() {
#if defined(__x86_64__)
    unsigned short x87;
    unsigned mxcsr;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    return (x87 & 0x0C00) == 0 && (mxcsr & 0x6000) == 0;
#elif defined(__arm__) && defined(__ARM_FP)
    unsigned fpscr;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr));
    return (fpscr & 0x00C00000) == 0;
#elif defined(__aarch64__)
    unsigned long fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & 0x00C00000) == 0;
#else
    return false;  // unknown here: always the C library
#endif
}

// Whether the library's exact real conversions give the C library's bytes
// and doubles. Also needs doubles evaluated in double precision (no x87
// excess precision).
inline bool default_numeric_env() {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ == 0
    return rounding_to_nearest() && decimal_mark_is_point();
#else
    return false;
#endif
}

}  // namespace tavoshm
