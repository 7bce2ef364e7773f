// Writes that arrive as messages: PREFIX/write/OFFSET for the banks,
// PREFIX/sys-write/OFFSET for the system block's groups, the payload a write
// text. Each gives one result text for PREFIX/.../OFFSET/result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

enum class Writer { bank, system };

// The largest payload taken, in bytes.
inline constexpr std::size_t largest_write = 65536;

// What a message's topic names: PREFIX/write/LEVEL a bank write,
// PREFIX/sys-write/LEVEL a system block write, LEVEL the offset's text (as it
// came: write_message checks it). None for any other topic.
struct Addressed {
    Writer writer;
    std::string_view offset;
};
std::optional<Addressed> addressed(std::string_view prefix, std::string_view topic);

// Checks the offset (the topic's last level) and the payload, then calls
// shm_write with as many fields as the text has items, or shm_sys_write with
// its group's count. Returns the writer's status ("0", "1" or "2"), or
// "error: ..." when nothing was handed to a writer.
std::string write_message(Writer writer, std::string_view offset, std::string_view payload);

}  // namespace bridge
