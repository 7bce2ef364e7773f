// Rate-limited lines on stderr (log_lines.h).
#include "log_lines.h"

#include <time.h>

#include "report.h"

namespace modbus {
namespace {

// Notices says the first failure of a kind, then only counts its repeats until 60 seconds have
// passed since that kind was last said.
constexpr double quiet_s = 60;

}  // namespace

double now_s() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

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
    // Forgetting every kind, with its count of unsaid repeats, lets the next failure after a
    // change be said at once.
    said_.clear();
    say(text);
}

}  // namespace modbus
