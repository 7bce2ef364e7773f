// The topics writes come on: PREFIX/write/OFFSET for the banks,
// PREFIX/sys-write/OFFSET for the system block's groups.
#pragma once

#include <optional>
#include <string_view>

#include "writes.h"

namespace bridge {

// What a message's topic names: PREFIX/write/LEVEL a bank write,
// PREFIX/sys-write/LEVEL a system block write, LEVEL the offset's text (as it
// came: write_message checks it). None for any other topic.
struct Addressed {
    writes::Writer writer;
    std::string_view offset;
};
std::optional<Addressed> addressed(std::string_view prefix, std::string_view topic);

}  // namespace bridge
