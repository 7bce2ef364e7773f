// Writes from outside to the library's writers (writes.h).
#include "writes.h"

#include <algorithm>

#include "args.h"
#include "escape.h"
#include "region_map.h"
#include "tavoshm.h"

namespace writes {
namespace {

// What keeps a payload from the writers, or null when nothing does. A
// writer reads a NUL-terminated text; an empty message is also how a
// retained message is cleared, so it never counts as a write.
const char* fault_of(std::string_view payload) {
    if (payload.empty()) return "error: empty payload; nothing written";
    if (payload.size() > largest_write) return "error: payload over 65536 bytes; nothing written";
    if (payload.find('\0') != std::string_view::npos) return "error: payload holds a NUL byte; nothing written";
    if (!escape::is_utf8(payload)) return "error: payload is no UTF-8 text; nothing written";
    return nullptr;
}

int items_in(std::string_view text) { return 1 + static_cast<int>(std::count(text.begin(), text.end(), ',')); }

// The system block's two groups, each with its fixed count.
int group_count(int offset, int items) {
    for (const tavoshm::WriteGroup& group : tavoshm::system_groups)
        if (offset == group.offset) return group.count;
    return items;   // refused by the writer, which still says so itself
}

}  // namespace

std::string write_message(Writer writer, std::string_view offset_level, std::string_view payload) {
    int offset;
    try {
        offset = cli::integer(std::string(offset_level), "OFFSET");
    } catch (const cli::UsageError&) {
        // The sender's text goes into the log too: escaped, never as it came.
        return "error: bad offset " + escape::for_terminal(offset_level) +
               ": give a decimal one (or hex with 0x); nothing written";
    }
    if (const char* fault = fault_of(payload)) return fault;
    const std::string text(payload);   // NUL-terminated for the writer
    const int items = items_in(text);
    const int status = writer == Writer::bank ? shm_write(offset, items, text.c_str())
                                              : shm_sys_write(offset, group_count(offset, items), text.c_str());
    return std::to_string(status);
}

}  // namespace writes
