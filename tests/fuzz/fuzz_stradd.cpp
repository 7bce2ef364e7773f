// stradd over arbitrary sizes and texts: it appends what strncat with the
// limit size - 1 - strlen(dst) appends, returns dst, and writes no byte past
// the terminator (the buffer is exactly as long as the call may use, so the
// address sanitizer sees any byte beyond it).
#include <fuzzer/FuzzedDataProvider.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tavoshm.h"

namespace {

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "FINDING: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const int limit = data.ConsumeBool() ? data.ConsumeIntegral<int>() : data.ConsumeIntegralInRange(-2, 300);
    const std::string dst_text = data.ConsumeRandomLengthString(400).c_str();
    const std::string src = data.ConsumeRemainingBytesAsString().c_str();

    const long long room = static_cast<long long>(limit) - 1 - static_cast<long long>(dst_text.size());
    const std::size_t appended = room > 0 ? std::min<std::size_t>(room, src.size()) : 0;
    // The bytes the call may touch: the text, what fits and one NUL, and no
    // more than `limit` where `limit` is larger than the text.
    std::size_t bytes_used = dst_text.size() + appended + 1;
    if (limit > 0 && static_cast<std::size_t>(limit) > dst_text.size()) bytes_used = std::min<std::size_t>(limit, bytes_used + 8);
    std::vector<char> dst(std::max(bytes_used, dst_text.size() + 1), '#');
    memcpy(dst.data(), dst_text.c_str(), dst_text.size() + 1);

    if (stradd(dst.data(), src.c_str(), limit) != dst.data()) finding("stradd did not return dst");
    const std::string expected = dst_text + src.substr(0, appended);
    if (strnlen(dst.data(), dst.size()) == dst.size() || dst.data() != expected) finding("stradd's text differs");
    for (std::size_t n = expected.size() + 1; n < dst.size(); ++n)
        if (dst[n] != '#') finding("stradd wrote past its terminator");
    return 0;
}
