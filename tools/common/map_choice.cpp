// The field map a tool runs with (map_choice.h).
#include "map_choice.h"

#include <cstdio>
#include <cstdlib>

namespace fieldmap {

void fail_bad_map(const char* program, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    std::exit(cli::exit_usage);
}

std::string load_chosen(const cli::Args& args, const char* program, FieldMap& map) {
    const std::string* option = args.value(map_option.name);
    const std::string path = find_map(option ? *option : "");
    std::string error;
    if (!path.empty() && !load_map(path, map, error)) fail_bad_map(program, error);
    return path;
}

}  // namespace fieldmap
