// Wall-clock times on the monotonic clock's course (utc_time.h).
#include "utc_time.h"

#include <time.h>

#include <cstdio>

namespace utc_time {
namespace {

std::int64_t clock_us(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

std::int64_t now_us() {
    // Taken at the first call and kept for the life of the process: a wall clock set later isn't
    // followed.
    static const std::int64_t offset_us = clock_us(CLOCK_REALTIME) - clock_us(CLOCK_MONOTONIC);
    return clock_us(CLOCK_MONOTONIC) + offset_us;
}

// What is below a millisecond is cut, not rounded: 1999999 gives 1970-01-01T00:00:01.999Z.
std::string iso(std::int64_t t_us) {
    const time_t seconds = static_cast<time_t>(t_us / 1000000);
    tm utc;
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(t_us / 1000 % 1000));
    return text;
}

bool parse_iso(const std::string& text, std::int64_t& t_us) {
    tm utc{};
    int used = 0;
    // The length read has to be 19, so 2026-1-2T03:04:05 is refused although all six numbers were
    // found.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &used) != 6 || used != 19)
        return false;
    std::int64_t micros = 0;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        int digits = 0;
        // Digits past the sixth are read but dropped, and missing ones are filled up below:
        // ".1234567" gives 123456, ".5" gives 5 and then 500000.
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
            if (digits < 6) micros = micros * 10 + (text[at] - '0');
        if (digits == 0) return false;
        for (; digits < 6; ++digits) micros *= 10;
    }
    if (at + 1 != text.size() || text[at] != 'Z') return false;
    if (utc.tm_mon < 1 || utc.tm_mon > 12 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
        utc.tm_min > 59 || utc.tm_sec > 60)
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, where mktime would apply the local zone. A refused text
    // never gets here, so it leaves t_us as it was.
    t_us = static_cast<std::int64_t>(timegm(&utc)) * 1000000 + micros;
    return true;
}

}  // namespace utc_time
