// tavoshm record: fields sampled into a CSV file, flushed every second in
// whole rows, rotated by size, started by a trigger with the rows from
// before it.
#pragma once

#include <vector>

#include "args.h"

namespace record {

// A function: the command table is made at start, perhaps before this
// file's own objects.
std::vector<cli::Option> options();
extern const char help[];
int run(const cli::Args& args);

}  // namespace record
