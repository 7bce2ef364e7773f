// The one reporter (report.h).
#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace report {
namespace {

std::string program_name = "tavoshm";

}  // namespace

void set_program(std::string_view name) { program_name = name; }

const char* program() { return program_name.c_str(); }

void say(std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", program_name.c_str(), static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

void sayf(const char* format, ...) {
    char text[1024];
    va_list items;
    va_start(items, format);
    std::vsnprintf(text, sizeof text, format, items);
    va_end(items);
    say(text);
}

}  // namespace report
