// The region for a server that answers while it waits: no library call
// until the region is there (the first would create an empty object), and
// once attached, whether the object mapped is still the publisher's.
#pragma once

#include <string>

#include "region_state.h"

namespace modbus {

class RegionGuard {
public:
    // Whether a library call may be made now. `why` says what stands in the
    // way otherwise.
    bool may_call(std::string& why) const;

    // After a call that gave an answer: the first finds the mapping. True
    // when this call was the first.
    bool attached();

    // live, or what became of the object since it was attached.
    region_state::State state() const { return mapped_.check(); }

private:
    bool attached_ = false;
    region_state::Mapped mapped_;
};

}  // namespace modbus
