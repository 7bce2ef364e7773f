// The field map a tool runs with (map_choice.h).
#include "map_choice.h"

#include <cstdlib>

#include "report.h"

namespace fieldmap {

void fail_bad_map(const std::string& error) {
    report::say(error);
    std::exit(cli::exit_usage);
}

// With no path chosen, `map` is left untouched and "" is returned; that is no error. A failed load
// doesn't return, so callers need no check of their own.
std::string load_chosen(const cli::Args& args, FieldMap& map) {
    const std::string* option = args.value(map_option.name);
    const std::string path = find_map(option ? *option : "");
    std::string error;
    if (!path.empty() && !load_map(path, map, error)) fail_bad_map(error);
    return path;
}

}  // namespace fieldmap
