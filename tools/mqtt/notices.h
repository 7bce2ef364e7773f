// The bridge's own lines on stderr. A bridge that can't reach its broker or
// its region meets the same trouble many times a second; each kind of line
// is said when it first comes or its words change, and then at most once a
// minute, with how often it came in between.
#pragma once

#include <map>
#include <string>

namespace bridge {

// Seconds on the monotonic clock.
double now_s();

class Notices {
public:
    void say(const std::string& kind, const std::string& text);

private:
    struct Said {
        std::string text;
        double at = 0;
        int unsaid = 0;
    };
    std::map<std::string, Said> said_;
};

// Once, unlimited: for what happens once a run or at an operator's request.
void say(const std::string& text);

}  // namespace bridge
