#include "field_table.h"

namespace tavoshm {
namespace {

// For each region offset, 1 + the number of the field that begins there, or
// 0: a constant-time lookup that never looks at the fields before it.
constexpr auto index_by_offset = [] {
    std::array<std::uint16_t, region_size> index{};
    for (std::size_t n = 0; n < field_count; ++n) index[fields[n].offset] = static_cast<std::uint16_t>(n + 1);
    return index;
}();

}  // namespace

const Field* find_field(int addr) {
    if (addr < 0 || addr >= region_size) return nullptr;
    const int entry = index_by_offset[addr];
    return entry ? &fields[entry - 1] : nullptr;
}

}  // namespace tavoshm
