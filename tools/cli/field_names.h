// Fields by name in the tavoshm tool: the --map option, NAME operands where
// an OFFSET is taken, the names beside the offsets in listings, and the
// commands that speak names only (map, get, set).
#pragma once

#include <string>

#include "args.h"
#include "field_map.h"
#include "map_choice.h"
#include "region_map.h"

namespace named {

// The map the command line chose, read once: an empty one when there is
// none. A bad map ends the tool with its line and exit status 2.
const fieldmap::FieldMap& field_map(const cli::Args& args);

// OFFSET or NAME: a name (it begins with a letter) from the map, else a
// number as cli::integer reads it. An unknown name is a usage error.
int field_offset(const cli::Args& args, const std::string& operand, const char* what);

// A map's text as a terminal shows it: as it is, or quoted and escaped
// where it holds anything a terminal would act on.
std::string for_terminal(const std::string& text);

// What the listings show beside a field's offset: nothing for an unnamed
// field. layout's text columns; dump's (the scaled value with its unit);
// the JSON members of both (dump's with "scaled", from `value`).
std::string layout_text(const fieldmap::FieldMap& map, int offset);
std::string dump_text(const fieldmap::FieldMap& map, int offset, const std::string& value);
std::string json_members(const fieldmap::FieldMap& map, int offset, const std::string* value);

// The value text of one field, as the tool reads it through the library.
using ValueReader = std::string (*)(const tavoshm::Field&);

// What watch prints for the answer text of COUNT fields from OFFSET: the
// answer, then each named field among them with its scaled value and unit;
// with --json one line of a JSON array, an object a field as dump's.
std::string watch_line(const cli::Args& args, int offset, int count, const std::string& answer, ValueReader read);

int run_map(const cli::Args& args);
int run_get(const cli::Args& args, ValueReader read);
int run_set(const cli::Args& args, ValueReader read);

extern const char map_help[];
extern const char get_help[];
extern const char set_help[];
// The paragraph on maps that ends the help of commands with --map.
#define NAMED_FIELDS_HELP                                                                              \
    "\n\nA field may be named by its NAME from the field map (--map FILE, else $TAVOSHM_MAP, else\n" \
    "/etc/tavoshm/fields.csv when it exists); 'tavoshm map --help' tells the format."

}  // namespace named
