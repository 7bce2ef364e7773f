// The field map a tool runs with, chosen alike by every tool: the --map
// option, else $TAVOSHM_MAP, else /etc/tavoshm/fields.csv when it exists.
#pragma once

#include <string>

#include "args.h"
#include "field_map.h"

namespace fieldmap {

// The --map option of every tool that takes a field map.
inline const cli::Option map_option{"--map", "FILE", "the field map (else $TAVOSHM_MAP, else /etc/tavoshm/fields.csv)"};

// Reads the map the command line chose into `map` and returns its path, ""
// when none is in use. A bad map, or one that can't be read, ends the tool:
// one line "PROG: FILE:LINE: fault" (or "PROG: FILE: can't open: ...") from
// the reporter, and exit status 2, before it does anything.
std::string load_chosen(const cli::Args& args, FieldMap& map);

// Ends the tool so for a map read by path, with load_map's `error`.
[[noreturn]] void fail_bad_map(const std::string& error);

}  // namespace fieldmap
