#include "run_index.h"

namespace tavoshm {
namespace {

// Exactly the 1441 field offsets find a place, each the place of the field
// that begins there.
constexpr bool finds_every_field_and_nothing_else() {
    std::size_t found = 0;
    for (int addr = -1; addr <= region_size; ++addr) {
        const Place place = locate(addr);
        if (!place.found()) continue;
        if (fields[runs[place.run].first + place.index].offset != addr) return false;
        ++found;
    }
    return found == field_count;
}
static_assert(finds_every_field_and_nothing_else());

}  // namespace
}  // namespace tavoshm
