// Command lines of the tools, from tables: a tool of several commands
// (tavoshm read ...) or of one (tavoshm-publisher ...), each command with its
// operands and options. Every tool parses, helps and fails alike:
//
// - Options are long ("--json", "--interval MS", "--interval=MS"), accepted
//   anywhere before "--", each once unless it repeats. "-h" asks for help
//   before the first operand. An optional value comes with "=", or in a command without operands as the
//   next argument when that begins with no dash; absent, it is "".
// - Any other argument with one dash is an operand ("-5", "-1,-2", "-inf"),
//   and once the operands begin, "-h" is one too; after "--" every argument
//   is one.
// - A bad command line is a UsageError: the tool names the argument, shows
//   the usage and exits 2 before it does anything.
// - "--version" prints the tool's version text (its own version and the
//   library's, a line each) where "--help" of the whole tool may stand.
// - An option given twice is a UsageError too, unless it repeats.
// - What standard output could not take (a full disk, a closed descriptor)
//   fails the run at exit: the tool says "write error" and exits 1. A
//   standard stream the caller closed stays closed to the tool's output, so
//   that nothing printed lands in a file the tool opens.
#pragma once

#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

struct UsageError {
    std::string message;
};

struct Option {
    const char* name;         // "--interval"
    const char* value;        // name of its value ("MS"), "[PREFIX]" for an optional one, or null for a flag
    const char* help;
    bool repeats = false;     // may be given more than once, each value kept
};

// What a command line gave: operands in order, options in order.
struct Args {
    std::vector<std::string> operands;
    std::vector<std::pair<std::string, std::string>> options;

    bool has(std::string_view name) const;
    // The value given for `name`, or null.
    const std::string* value(std::string_view name) const;
    // Every value given for `name`, in order.
    std::vector<std::string> values(std::string_view name) const;
};

struct Command {
    const char* name;                   // "read"; for a tool of one command, the tool's name
    std::vector<const char*> operands;  // names, in order
    int required;                       // how many of them must be given
    std::vector<Option> options;
    const char* description;            // the help text, paragraphs apart by blank lines
    int (*run)(const Args&);
};

// Decimal or 0x hex, optionally signed, the whole text, from `low` to `high`.
// `what` names the argument in the message ("OFFSET", "--interval MS").
int integer(const std::string& text, const char* what, int low = INT_MIN, int high = INT_MAX);

// Runs a tool of one command: argv[1] on are the command's arguments.
// `version` is what --version prints.
int run_tool(const Command& tool, const std::string& version, int argc, char** argv);

// Runs a tool of several commands: argv[1] names the command. `summary`
// heads the overview that --help and a missing command show; `footer` ends it.
int run_tool(const char* program, const char* summary, const std::vector<Command>& commands, const char* footer,
             const std::string& version, int argc, char** argv);

}  // namespace cli
