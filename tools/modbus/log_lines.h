// The server's own lines on stderr, one line an event for the journal,
// through the tools' one reporter and its rate limit (report.h): a change of
// state always; each kind of trouble (a refused client, a malformed frame,
// the region not there) when it first comes, then at most once a minute.
#pragma once

#include "report.h"

namespace modbus {

using report::Notices;
using report::now_s;
using report::say;

}  // namespace modbus
