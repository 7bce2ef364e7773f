// What a program says about itself, one line an event on standard error,
// always "PROG: TEXT": the one way every tool reports.
#pragma once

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

}  // namespace report
