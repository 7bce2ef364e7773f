// What a program says about itself, one line an event on standard error,
// always "PROG: TEXT": the one way every tool reports.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace report {

// Names the program in every line said from now on. cli::run_tool sets it
// from the tool's name; a command may name itself ("tavoshm watch").
void set_program(std::string_view name);

// The name set, for the lines a program prints on standard output.
const char* program();

// Says "PROG: TEXT" on standard error, at once: a service's log shows each
// line as it happens.
void say(std::string_view text);

// The same, with the text formatted as printf formats it.
[[gnu::format(printf, 1, 2)]] void sayf(const char* format, ...);

// Seconds on the monotonic clock, as every long-running tool takes them.
double now_s();

// Lines of a tool that runs for days, rate-limited. A change of state
// (connected, lost, the region attached) is always said. A tool that can't
// reach its broker, its clients or its region meets the same trouble many
// times a second: each kind of failure is said when it first comes, then at
// most once a minute whatever its words, with how often it came in between;
// after a change of state it is said again when it first comes.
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

}  // namespace report
