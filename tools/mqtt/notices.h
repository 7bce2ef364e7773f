// The bridge's own lines on stderr, one line an event for the journal. A
// change of state (connected, lost, the region attached) is always said. A
// bridge that can't reach its broker or its region meets the same trouble
// many times a second: each kind of failure is said when it first comes, and
// then at most once a minute whatever its words, with how often it came in
// between; after a change of state it is said again when it first comes.
#pragma once

#include <map>
#include <string>

#include "report.h"

namespace bridge {

// Seconds on the monotonic clock.
double now_s();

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

// Once, unlimited: for what happens once a run or at an operator's request.
using report::say;

}  // namespace bridge
