// The tools' command-line parser (args.h) over arbitrary argument lists: a
// tool of several commands and a tool of one, as tavoshm and the stand-in
// are. Whatever the arguments, a run ends in a status of 0, 1 or 2, and a
// command runs only with what its table allows: operands within their
// count, known options only, each once, flags without a value. Numbers that
// cli::integer takes are checked against a reading of the text written here.
// The input's bytes are the arguments, NUL apart; its first byte picks the tool.
#include <stdio.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "args.h"

namespace {

[[noreturn]] void finding(const char* what) {
    dprintf(2, "FINDING: %s\n", what);  // stderr may be /dev/null during a run
    abort();
}

const std::vector<cli::Option> options = {
    {"--interval", "MS", "a value"},
    {"--json", nullptr, "a flag"},
};

// What integer() should make of a text: decimal or 0x hex, one sign at most
// before it; nothing else. Returns false for a text that is no number or
// lies outside [low, high].
bool expected_integer(const std::string& text, long long low, long long high, long long& value) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++at;
    int base = 10;
    if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) base = 16, at += 2;
    if (at == text.size()) return false;
    __int128 magnitude = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit = c >= '0' && c <= '9' ? c - '0' : -1;
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        if (magnitude < (static_cast<__int128>(1) << 70)) magnitude = magnitude * base + digit;
    }
    const __int128 signed_value = negative ? -magnitude : magnitude;
    if (signed_value < low || signed_value > high) return false;
    value = static_cast<long long>(signed_value);
    return true;
}

void check_number(const std::string& text, int low, int high) {
    long long expected = 0;
    const bool valid = expected_integer(text, low, high, expected);
    try {
        const int value = cli::integer(text, "N", low, high);
        if (!valid || value != expected) finding("integer() took a text that is no number in range, or misread it");
    } catch (const cli::UsageError&) {
        if (valid) finding("integer() refused a number in range");
    }
}

std::size_t required_operands = 0;

int check_args(const cli::Args& args) {
    if (args.operands.size() < required_operands || args.operands.size() > 2) finding("operands beyond the table's");
    std::set<std::string> seen;
    for (const auto& [name, value] : args.options) {
        if (name != "--interval" && name != "--json") finding("an option not in the table");
        if (!seen.insert(name).second) finding("an option given twice");
        if (name == "--json" && !value.empty()) finding("a flag with a value");
    }
    for (const std::string& operand : args.operands) {
        check_number(operand, INT_MIN, INT_MAX);
        check_number(operand, 1, 3600000);
    }
    if (const std::string* interval = args.value("--interval")) cli::integer(*interval, "--interval MS", 1, 3600000);
    return cli::exit_ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser's help, usage and messages go nowhere.
    if (!freopen("/dev/null", "w", stdout)) finding("no /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const bool several = bytes[0] & 1;
    required_operands = bytes[0] >> 1 & 1;
    std::vector<std::string> words = {"tool"};
    std::string word;
    for (std::size_t n = 1; n < size; ++n) {
        if (bytes[n] == '\0') words.push_back(word), word.clear();
        else word += static_cast<char>(bytes[n]);
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    const cli::Command command{"cmd", {"OFFSET", "COUNT"}, static_cast<int>(required_operands), options, "help", check_args};
    // stderr stays the fuzzer's: silence it around the run only.
    fflush(stderr);
    FILE* const saved_stderr = stderr;
    stderr = fopen("/dev/null", "w");
    const int status = several ? cli::run_tool("tool", "summary", {command}, "footer", "tool 1\nlib 1", argc, argv.data())
                               : cli::run_tool(command, "tool 1\nlib 1", argc, argv.data());
    fclose(stderr);
    stderr = saved_stderr;
    // run_tool closed standard output, as at a tool's exit: a new one for the next run.
    stdout = fopen("/dev/null", "w");
    if (!stdout) finding("no /dev/null");
    if (status != cli::exit_ok && status != cli::exit_usage) finding("a status other than 0 or 2");
    return 0;
}
