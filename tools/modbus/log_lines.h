// The server's own lines on stderr (report.h), one line an event for the
// journal, rate-limited as the bridge's: a change of state always; each kind of trouble
// (a refused client, a malformed frame, the region not there) when it first
// comes, then at most once a minute whatever its words, with how often it
// came in between; after a change of state it is said again when it first
// comes.
#pragma once

#include <map>
#include <string>

#include "report.h"

namespace modbus {

// Seconds on the monotonic clock.
double now_s();

// Once, unlimited: "tavoshm-modbus: TEXT", through the tools' one reporter.
using report::say;

class Notices {
public:
    void failure(const std::string& kind, const std::string& text);
    void change(const std::string& text);

private:
    struct Said {
        double at = 0;
        int unsaid = 0;
    };
    std::map<std::string, Said> said_;
};

}  // namespace modbus
