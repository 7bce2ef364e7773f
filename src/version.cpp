// The version text and the link probe; neither touches the region.
#include <string.h>

#include <charconv>
#include <iterator>

#include "tavoshm.h"

extern "C" {
int i = 0;  // version_read's loop counter, exported as it always was
}

namespace {

constexpr int version_size = 64;
// The library's own version, which callers compare: it stays as it is
// whatever the release (VERSION numbers the releases). The tools that print
// it without asking the library take it from this line (cmake/version.cmake).
constexpr int version_numbers[] = {0, 0, 0, 2};
static_assert(std::size(version_numbers) == 4);
char version_answer[version_size];

}  // namespace

extern "C" {

const char* version_read(void) {
    version_answer[0] = '\0';
    for (i = 0; i < static_cast<int>(std::size(version_numbers)); ++i) {
        char text[16];
        char* end = std::to_chars(text, text + sizeof text - 2, version_numbers[i]).ptr;
        end[0] = ',';
        end[1] = '\0';
        stradd(version_answer, text, version_size);
    }
    version_answer[strlen(version_answer) - 1] = '\0';
    return version_answer;
}

void __dummy_func_for_compile_check(void) {}

}  // extern "C"
