// The server's own lines on stderr, one line an event for the journal, as
// the bridge says them: a change of state always; each kind of trouble
// (a refused client, a malformed frame, the region not there) when it first
// comes, then at most once a minute whatever its words, with how often it
// came in between; after a change of state it is said again when it first
// comes.
#pragma once

#include <map>
#include <string>

namespace modbus {

// Seconds on the monotonic clock.
double now_s();

// Once, unlimited: "tavoshm-modbus: TEXT".
void say(const std::string& text);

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
