// Parsing, help and usage errors for the tools' command tables (args.h).
#include "args.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "report.h"

namespace cli {

bool Args::has(std::string_view name) const { return value(name) != nullptr; }

const std::string* Args::value(std::string_view name) const {
    const std::string* last = nullptr;
    for (const auto& [given, text] : options)
        if (given == name) last = &text;
    return last;
}

std::vector<std::string> Args::values(std::string_view name) const {
    std::vector<std::string> given;
    for (const auto& [option, text] : options)
        if (option == name) given.push_back(text);
    return given;
}

int integer(const std::string& text, const char* what, int low, int high) {
    const std::string bad = std::string("bad ") + what + " '" + text + "': ";
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars takes a sign of its own: one sign at most, before any 0x.
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' || end != digits.data() + digits.size() ||
        (error != std::errc{} && error != std::errc::result_out_of_range))
        throw UsageError{bad + "not a number (decimal, or hex with 0x)"};
    if (negative) value = -value;
    if (error == std::errc::result_out_of_range || value < INT_MIN || value > INT_MAX)
        throw UsageError{bad + "out of range"};
    if (value < low || value > high)
        throw UsageError{bad + (high == INT_MAX ? "give " + std::to_string(low) + " or more"
                                                : "give " + std::to_string(low) + " to " + std::to_string(high))};
    return static_cast<int>(value);
}

namespace {

// "tavoshm read" for a command of a tool of several, the tool's name else.
std::string title_of(const char* program, const Command& command) {
    return program ? std::string(program) + " " + command.name : command.name;
}

std::string synopsis(const std::string& title, const Command& command) {
    std::string text = title;
    for (const Option& option : command.options)
        text += std::string(" [") + option.name + (option.value ? std::string(" ") + option.value : "") + "]" +
                (option.repeats ? "..." : "");
    for (std::size_t n = 0; n < command.operands.size(); ++n)
        text += std::string(n < static_cast<std::size_t>(command.required) ? " " : " [") + command.operands[n];
    text += std::string(command.operands.size() - command.required, ']');
    return text;
}

constexpr char version_help[] = "the tool's version and the library's";

// `version`: whether the command is a whole tool, which --version names too.
void print_help(const std::string& title, const Command& command, bool version) {
    std::printf("usage: %s\n\n%s\n\noptions:\n", synopsis(title, command).c_str(), command.description);
    for (const Option& option : command.options)
        std::printf("  %s%s%s\n      %s\n", option.name, option.value ? " " : "", option.value ? option.value : "",
                    option.help);
    std::printf("  -h, --help\n      this text\n");
    if (version) std::printf("  --version\n      %s\n", version_help);
}

// What a command line asks for: to run the command, or help or the version
// when one of those options came first, before any fault of the arguments
// after it.
enum class Request { run, help, version };

struct Parsed {
    Args args;
    Request request = Request::run;
};

class Parser {
public:
    // `takes_version`: whether --version is an option here (a whole tool's).
    Parser(const Command& command, bool takes_version, int argc, char** argv)
        : command_(command), takes_version_(takes_version), argc_(argc), argv_(argv) {}

    Parsed parse() {
        Parsed parsed;
        for (next_ = 0; next_ < argc_ && parsed.request == Request::run;) {
            const std::string arg = argv_[next_++];
            if (options_ended_ || arg.size() < 2 || arg[0] != '-') parsed.args.operands.push_back(arg);
            else if (arg == "--") options_ended_ = true;
            else if (arg.starts_with("--")) parsed.request = take_long(arg, parsed.args);
            else if (arg == "-h" && parsed.args.operands.empty()) parsed.request = Request::help;
            else parsed.args.operands.push_back(arg);
        }
        if (parsed.request == Request::run) check_operands(parsed.args);
        return parsed;
    }

private:
    Request take_long(const std::string& arg, Args& args) {
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Request request = name == "--help"                     ? Request::help
                                : name == "--version" && takes_version_ ? Request::version
                                                                       : Request::run;
        const auto option = std::find_if(command_.options.begin(), command_.options.end(),
                                         [&](const Option& o) { return name == o.name; });
        if (request == Request::run && option == command_.options.end())
            throw UsageError{"unknown option '" + name + "'"};
        // Which of two values was meant is anyone's guess.
        if (request == Request::run && args.has(name) && !option->repeats)
            throw UsageError{"option " + name + " given twice"};
        if (request != Request::run || !option->value) {
            if (equals != std::string::npos) throw UsageError{"option " + name + " takes no value"};
            if (request == Request::run) args.options.emplace_back(name, "");
            return request;
        }
        if (equals != std::string::npos) args.options.emplace_back(name, arg.substr(equals + 1));
        else if (option->value[0] == '[') args.options.emplace_back(name, optional_value());
        else args.options.emplace_back(name, value_for(name, *option));
        return Request::run;
    }

    // An optional value ("[PREFIX]") stands in the next argument only where
    // no operand could: in a command without operands, and not as an option.
    std::string optional_value() {
        if (!command_.operands.empty() || next_ >= argc_ || argv_[next_][0] == '-') return "";
        return argv_[next_++];
    }

    std::string value_for(const std::string& name, const Option& option) {
        if (next_ >= argc_) throw UsageError{"option " + name + " needs a value (" + option.value + ")"};
        return argv_[next_++];
    }

    void check_operands(const Args& args) const {
        const std::size_t given = args.operands.size();
        if (given < static_cast<std::size_t>(command_.required))
            throw UsageError{std::string("missing ") + command_.operands[given]};
        // A last operand named "NAME..." takes any number.
        const bool repeats = !command_.operands.empty() && std::string_view(command_.operands.back()).ends_with("...");
        if (given > command_.operands.size() && !repeats)
            throw UsageError{"unexpected argument '" + args.operands[command_.operands.size()] + "'"};
    }

    const Command& command_;
    const bool takes_version_;
    const int argc_;
    char** const argv_;
    int next_ = 0;
    bool options_ended_ = false;
};

void print_version(const std::string& version) { std::printf("%s\n", version.c_str()); }

// A standard stream closed by the caller would be the number of the next
// file this process opens (the region's object among them), and what the
// tool prints would land there. A read-only /dev/null holds its place: a
// print to it fails, and that failure is reported at exit.
void hold_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

// As coreutils do at exit: output that standard output did not take (a full
// disk, a closed descriptor) fails the run, which else would look done.
int finish(const std::string& program, int status) {
    const bool failed_before = std::ferror(stdout);
    errno = 0;
    const bool close_failed = std::fclose(stdout) != 0;
    if (!failed_before && !close_failed) return status;
    const int error = close_failed ? errno : 0;
    report::set_program(program);
    report::sayf("write error%s%s", error ? ": " : "", error ? std::strerror(error) : "");
    return status == exit_ok ? exit_failed : status;
}

// `version`: the tool's version text where the command is a whole tool, or
// null for a command of a tool of several.
int run_command(const char* program, const Command& command, const std::string* version, int argc, char** argv) {
    const std::string title = title_of(program, command);
    try {
        const Parsed parsed = Parser(command, version != nullptr, argc, argv).parse();
        switch (parsed.request) {
        case Request::help: print_help(title, command, version != nullptr); return exit_ok;
        case Request::version: print_version(*version); return exit_ok;
        case Request::run: break;
        }
        return command.run(parsed.args);
    } catch (const UsageError& error) {
        report::set_program(title);
        report::say(error.message);
        std::fprintf(stderr, "usage: %s\nTry '%s --help'.\n", synopsis(title, command).c_str(), title.c_str());
        return exit_usage;
    }
}

void print_overview(FILE* out, const char* program, const char* summary, const std::vector<Command>& commands,
                    const char* footer) {
    std::fprintf(out, "usage: %s COMMAND [ARGS]\n\n%s\n\ncommands:\n", program, summary);
    for (const Command& command : commands) std::fprintf(out, "  %s\n", synopsis(command.name, command).c_str());
    std::fprintf(out, "\noptions:\n  -h, --help\n      this overview\n  --version\n      %s\n", version_help);
    std::fprintf(out, "\n'%s COMMAND --help' tells more. %s\n", program, footer);
}

}  // namespace

int run_tool(const Command& tool, const std::string& version, int argc, char** argv) {
    hold_standard_streams();
    report::set_program(tool.name);
    return finish(tool.name, run_command(nullptr, tool, &version, argc - 1, argv + 1));
}

namespace {

int run_commands(const char* program, const char* summary, const std::vector<Command>& commands, const char* footer,
                 const std::string& version, int argc, char** argv) {
    if (argc < 2) {
        print_overview(stderr, program, summary, commands, footer);
        return exit_usage;
    }
    const std::string_view name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        print_overview(stdout, program, summary, commands, footer);
        return exit_ok;
    }
    if (name == "--version") {
        print_version(version);
        return exit_ok;
    }
    const auto command =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return name == c.name; });
    if (command == commands.end()) {
        report::sayf("unknown command '%s'", argv[1]);
        std::fprintf(stderr, "Try '%s --help'.\n", program);
        return exit_usage;
    }
    return run_command(program, *command, nullptr, argc - 2, argv + 2);
}

}  // namespace

int run_tool(const char* program, const char* summary, const std::vector<Command>& commands, const char* footer,
             const std::string& version, int argc, char** argv) {
    hold_standard_streams();
    report::set_program(program);
    return finish(program, run_commands(program, summary, commands, footer, version, argc, argv));
}

}  // namespace cli
