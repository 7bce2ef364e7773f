// Writes that arrive from outside the process (a broker's message, an HTTP
// request): an offset as text and a write text, for the banks or for the
// system block's groups. Each gives one result text.
#pragma once

#include <string>
#include <string_view>

#include "field_map.h"

namespace writes {

enum class Writer { bank, system };

// How a refusal for a field the map does not mark writable ends.
inline constexpr std::string_view not_marked_writable = " is not marked writable in the map; nothing written";

// The largest payload taken, in bytes.
inline constexpr std::size_t largest_write = 65536;

// What keeps a payload from the writers ("error: ...; nothing written"), or
// null when nothing does. A writer reads a NUL-terminated text; an empty
// message is also how a retained message is cleared, so it never counts as
// a write.
const char* payload_fault(std::string_view payload);

// Checks the offset (a topic's last level, a request's member) and the
// payload, then calls shm_write with as many fields as the text has items,
// or shm_sys_write with its group's count. With a map, a write reaches only
// fields the map marks writable: one that would reach any other field is
// refused whole. Returns the writer's status ("0", "1" or "2"), or
// "error: ..." when nothing was handed to a writer.
std::string write_message(Writer writer, std::string_view offset, std::string_view payload,
                          const fieldmap::FieldMap* map = nullptr);

}  // namespace writes
