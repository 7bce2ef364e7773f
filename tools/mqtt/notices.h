// The bridge's own lines on stderr, one line an event for the journal,
// through the tools' one reporter and its rate limit (report.h).
#pragma once

#include "report.h"

namespace bridge {

using report::Notices;
using report::now_s;
using report::say;

}  // namespace bridge
