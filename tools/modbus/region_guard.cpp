// The region's state for the server (region_guard.h).
#include "region_guard.h"

#include <string>

#include "report.h"

namespace modbus {

bool RegionGuard::may_call(std::string& why) const { return attached_ || region_state::ready(why); }

bool RegionGuard::attached() {
    if (attached_) return false;
    attached_ = true;
    // Said from the bus-error handler: made now, as static text.
    static const std::string truncated =
        std::string(report::program()) + ": " + region_state::what_happened(region_state::State::shrunk) + "; stopped\n";
    if (mapped_.find()) mapped_.stop_on_bus_error(truncated.c_str());
    return true;
}

}  // namespace modbus
