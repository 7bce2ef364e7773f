// The region's state for the server (region_guard.h).
#include "region_guard.h"

namespace modbus {

bool RegionGuard::may_call(std::string& why) const { return attached_ || region_state::ready(why); }

bool RegionGuard::attached() {
    if (attached_) return false;
    attached_ = true;
    if (mapped_.find())
        mapped_.stop_on_bus_error("tavoshm-modbus: /shm_tavo was truncated under this process; stopping\n");
    return true;
}

}  // namespace modbus
