// The lookup of a field by its offset, for every offset from one below the
// region to one past it and for the ends of the int range, against the
// field list itself. Built with bounds checks that stop the program: a
// lookup that reads past the list fails here whatever happens to lie next to
// it in memory.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "region_map.h"

namespace tavoshm {
namespace {

TEST(FieldLookup, EveryOffsetFindsTheFieldThatBeginsThereOrNone) {
    std::vector<const Field*> starting_at(region_size, nullptr);
    for (const Field& field : fields) starting_at[field.offset] = &field;
    for (int addr = -1; addr <= region_size + 1; ++addr) {
        const Field* expected = addr >= 0 && addr < region_size ? starting_at[addr] : nullptr;
        ASSERT_EQ(find_field(addr), expected) << addr;
    }
    for (int addr : {INT_MIN, INT_MIN + 1, -4, region_size + 8, INT_MAX - 1, INT_MAX})
        EXPECT_EQ(find_field(addr), nullptr) << addr;
}

}  // namespace
}  // namespace tavoshm
