// Writes from outside to the library's writers (writes.h).
#include "writes.h"

#include <algorithm>

#include "args.h"
#include "escape.h"
#include "region_map.h"
#include "tavoshm.h"

namespace writes {
namespace {

int items_in(std::string_view text) { return 1 + static_cast<int>(std::count(text.begin(), text.end(), ',')); }

// The system block's two groups, each with its fixed count.
int group_count(int offset, int items) {
    const tavoshm::WriteGroup* group = tavoshm::system_group_at(offset);
    return group ? group->count : items;   // else refused by the writer, which says so itself
}

// The offset of the first field the write would reach that the map does
// not mark writable, or -1 when there is none (also when the writer refuses
// the offset: it reaches nothing).
int first_unmarked(const fieldmap::FieldMap& map, Writer writer, int offset, int items) {
    const tavoshm::Field* field = nullptr;
    int reached = 0;
    if (writer == Writer::bank && tavoshm::in_banks(offset)) {
        const tavoshm::BankReach reach = tavoshm::bank_reach(offset, items);
        field = tavoshm::find_field(reach.first), reached = reach.count;
    } else if (const tavoshm::WriteGroup* group = tavoshm::system_group_at(offset); writer == Writer::system && group) {
        field = tavoshm::find_field(group->offset), reached = std::min(items, group->count);
    }
    for (int n = 0; n < reached; ++n, ++field) {
        const fieldmap::Entry* entry = map.by_offset(field->offset);
        if (!entry || !entry->writable) return field->offset;
    }
    return -1;
}

}  // namespace

const char* payload_fault(std::string_view payload) {
    if (payload.empty()) return "error: empty payload; nothing written";
    if (payload.size() > largest_write) return "error: payload over 65536 bytes; nothing written";
    if (payload.find('\0') != std::string_view::npos) return "error: payload holds a NUL byte; nothing written";
    if (!escape::is_utf8(payload)) return "error: payload is no UTF-8 text; nothing written";
    return nullptr;
}

std::string write_message(Writer writer, std::string_view offset_level, std::string_view payload,
                          const fieldmap::FieldMap* map) {
    int offset;
    try {
        offset = cli::integer(std::string(offset_level), "OFFSET");
    } catch (const cli::UsageError&) {
        // The sender's text goes into the log too: escaped, never as it came.
        return "error: bad offset " + escape::for_terminal(offset_level) +
               ": give a decimal one (or hex with 0x); nothing written";
    }
    if (const char* fault = payload_fault(payload)) return fault;
    const std::string text(payload);   // NUL-terminated for the writer
    const int items = items_in(text);
    if (map) {
        if (const int unmarked = first_unmarked(*map, writer, offset, items); unmarked >= 0)
            return "error: the field at " + std::to_string(unmarked) + std::string(not_marked_writable);
    }
    const int status = writer == Writer::bank ? shm_write(offset, items, text.c_str())
                                              : shm_sys_write(offset, group_count(offset, items), text.c_str());
    return std::to_string(status);
}

}  // namespace writes
