// The one reporter (report.h).
#include "report.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace report {
namespace {

std::string program_name = "tavoshm";

constexpr double quiet_s = 60;   // between two lines of one kind of failure

}  // namespace

void set_program(std::string_view name) { program_name = name; }

// The pointer holds until the next set_program.
const char* program() { return program_name.c_str(); }

void say(std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", program_name.c_str(), static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

void sayf(const char* format, ...) {
    // A longer text is cut to 1023 bytes.
    char text[1024];
    va_list items;
    va_start(items, format);
    std::vsnprintf(text, sizeof text, format, items);
    va_end(items);
    say(text);
}

double now_s() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The quiet time runs from the last line said, not from the last failure. With one kind failing at
// 0, 10, 20 and 65 s, the first is said, two are counted, and the last is said with "(2 more since
// last said)" and starts the count at 0 again.
void Notices::failure(const std::string& kind, const std::string& text) {
    const double now = now_s();
    const auto found = said_.find(kind);
    if (found != said_.end() && now - found->second.at < quiet_s) {
        ++found->second.unsaid;
        return;
    }
    const int unsaid = found != said_.end() ? found->second.unsaid : 0;
    say(unsaid ? text + " (" + std::to_string(unsaid) + " more since last said)" : text);
    said_[kind] = {now, 0};
}

void Notices::change(const std::string& text) {
    // Counts not yet said are dropped too.
    said_.clear();
    say(text);
}

}  // namespace report
