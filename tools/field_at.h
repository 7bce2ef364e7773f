// The field that begins at an offset, for the tools: the library finds
// fields the same way but keeps its lookup to itself.
#pragma once

#include <algorithm>

#include "field_table.h"

namespace tavoshm {

// The field that begins exactly at `offset`, or null.
inline const Field* field_at(int offset) {
    const auto it = std::lower_bound(fields.begin(), fields.end(), offset,
                                     [](const Field& f, int at) { return f.offset < at; });
    return it != fields.end() && it->offset == offset ? &*it : nullptr;
}

}  // namespace tavoshm
