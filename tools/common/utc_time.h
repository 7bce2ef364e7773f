// Times as the tools that keep records give them: microseconds of the wall
// clock (UTC) taken once and carried on by the monotonic clock, so that a
// clock step never reorders what a run records; and their ISO 8601 text.
#pragma once

#include <cstdint>
#include <string>

namespace utc_time {

// Microseconds since 1970 (UTC) on the monotonic clock's course.
std::int64_t now_us();

// ISO 8601 UTC with milliseconds: 2026-01-02T03:04:05.678Z.
std::string iso(std::int64_t t_us);

// The reverse, for YYYY-MM-DDTHH:MM:SS[.fff...]Z; false for anything else.
bool parse_iso(const std::string& text, std::int64_t& t_us);

}  // namespace utc_time
