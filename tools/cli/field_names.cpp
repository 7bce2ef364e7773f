// Fields by name in the tavoshm tool (field_names.h).
#include "field_names.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "conditions.h"
#include "escape.h"
#include "tavoshm.h"
#include "report.h"

namespace named {

namespace {

// Lets commands take and show fields by their names in the map. Each lookup goes through one map,
// loaded at first use and kept for the life of the process, so entries can be held by pointer or
// reference. Names lead to an entry, the entry to its field in the region's layout, and the field
// to a value through the caller's ValueReader; that raw text is then scaled for display and judged
// for alarms. Writing runs the other way, from displayed units back to the field's own. Listings
// go by offset instead and leave unnamed fields bare.
struct Loaded {
    std::string path;  // "" when no map is in use
    fieldmap::FieldMap map;
};

// The first call decides which map is used; args of later calls are ignored. The static storage
// keeps the returned reference valid, which run_get relies on when it collects pointers to
// entries.
const Loaded& loaded(const cli::Args& args) {
    static std::optional<Loaded> once;
    if (once) return *once;
    Loaded& chosen = once.emplace();
    chosen.path = fieldmap::load_chosen(args, chosen.map);
    return chosen;
}

// Tests just for a lower-case first letter, which is how names in a map start. "0x1800" and "7168"
// are therefore numbers, and so is "Boiler", which then goes to cli::integer.
bool is_name(const std::string& operand) { return !operand.empty() && operand[0] >= 'a' && operand[0] <= 'z'; }

// Tells a missing map from an unknown name, so the user learns whether to give a map or correct
// the name. Throws in both cases, so callers can use the entry without a check.
const fieldmap::Entry& entry_named(const cli::Args& args, const std::string& name) {
    const Loaded& map = loaded(args);
    if (map.path.empty())
        throw cli::UsageError{"no field map names '" + name + "': give --map FILE or set TAVOSHM_MAP"};
    const fieldmap::Entry* entry = map.map.by_name(name);
    if (!entry) throw cli::UsageError{"no field named '" + name + "' in " + map.path};
    return *entry;
}

}  // namespace

const fieldmap::FieldMap& field_map(const cli::Args& args) { return loaded(args).map; }

int field_offset(const cli::Args& args, const std::string& operand, const char* what) {
    // A bad map stops every command, whatever it names; without a map a
    // name is a bad number, as ever.
    const bool map_in_use = !loaded(args).path.empty();
    if (is_name(operand) && map_in_use) return entry_named(args, operand).field->offset;
    return cli::integer(operand, what);
}

// Escaping makes a text longer or different, so a result that is exactly the text plus two quotes
// had nothing to escape and is shown bare. "kW" has 2 bytes and its quoted form 4, so kW is
// returned; a text with a control character keeps its quotes and escapes. The inner call needs its
// namespace, or this function would call itself.
std::string for_terminal(std::string_view text) {
    const std::string quoted = escape::for_terminal(text);
    const bool plain = quoted.size() == text.size() + 2 && quoted.front() == '"' && quoted.back() == '"' &&
                       quoted.compare(1, text.size(), text) == 0;  // in quotes, and nothing escaped
    return plain ? std::string(text) : quoted;
}

// ---- listings --------------------------------------------------------------

std::string layout_text(const fieldmap::FieldMap& map, int offset) {
    // The columns follow the name in a fixed order, and those that are empty are left out rather
    // than padded. The two leading spaces set the text off from what the caller has already
    // printed.
    const fieldmap::Entry* entry = map.by_offset(offset);
    if (!entry) return "";
    std::string text = "  " + std::string(entry->name);
    if (!entry->unit.empty()) text.append("  [").append(for_terminal(entry->unit)).append("]");
    if (entry->has_scale) text.append("  scale ").append(entry->scale_text);
    if (entry->writable) text.append("  writable");
    if (!entry->description.empty()) text.append("  ").append(for_terminal(entry->description));
    return text;
}

std::string dump_text(const fieldmap::FieldMap& map, int offset, const std::string& value) {
    const fieldmap::Entry* entry = map.by_offset(offset);
    if (!entry) return "";
    // Appended piece by piece: GCC 12 warns falsely of overlapping copies in
    // "literal" + temporary at -O2.
    std::string text = "  " + std::string(entry->name);
    // Text fields have no scale or limits, so they get just the name and description here.
    if (entry->field->kind != tavoshm::Kind::text) {
        text.append(" = ").append(fieldmap::scaled_text(*entry, value));
        if (!entry->unit.empty()) text.append(" ").append(for_terminal(entry->unit));
        // Takes the raw value, not the scaled text above, because the entry goes along with it;
        // json_members and run_get do the same.
        text.append(conditions::alarm_mark(*entry, value));
    }
    if (!entry->description.empty()) text.append("  ").append(for_terminal(entry->description));
    return text;
}

namespace {

// The map's heartbeat and limits of an entry as JSON members, where it has any.
std::string limit_members(const fieldmap::Entry& entry) {
    // Both arrays are walked by the same index, so their order must match, and the loop's 5 is
    // their length.
    const fieldmap::MapNumber* numbers[] = {&entry.stale_after, &entry.low, &entry.high, &entry.hysteresis,
                                            &entry.deadband};
    const char* names[] = {"stale_after", "low", "high", "hysteresis", "deadband"};
    if (std::none_of(std::begin(numbers), std::end(numbers), [](const auto* number) { return number->given; }))
        return "";
    std::string text;
    // A missing hysteresis, index 3, is written as 0 because it means no extra distance; any other
    // missing number is null. With just low given as 5, the members are stale_after null, low 5,
    // high null, hysteresis 0 and deadband null.
    for (int n = 0; n < 5; ++n)
        text.append(", \"").append(names[n]).append("\": ").append(numbers[n]->given ? numbers[n]->text : n == 3 ? "0" : "null");
    return text;
}

}  // namespace

// The result starts with a comma and has no braces, as it continues an object the caller has
// opened. Name and scale go in unescaped, since a map's names hold no quotes or backslashes and a
// scale is a decimal number; unit and description are free text and are escaped.
std::string json_members(const fieldmap::FieldMap& map, int offset, const std::string* value) {
    const fieldmap::Entry* entry = map.by_offset(offset);
    if (!entry) return "";
    std::string text = ", \"name\": \"" + std::string(entry->name) + "\", \"unit\": " + escape::json_string(entry->unit) +
                       ", \"scale\": " + std::string(entry->has_scale ? entry->scale_text : "null") +
                       ", \"writable\": " + (entry->writable ? "true" : "false") +
                       ", \"description\": " + escape::json_string(entry->description) + limit_members(*entry);
    // A null value means the listing shows no values, so neither scaled nor alarm appears.
    if (value) text += ", \"scaled\": " + escape::json_string(fieldmap::scaled_text(*entry, *value));
    if (value) text += conditions::alarm_member(*entry, *value);
    return text;
}

// COUNT counts fields, not bytes, and OFFSET must be one that find_field knows. Values are read
// again here, field by field, so they can be newer than the answer. With --json the answer text is
// left out altogether and each field gets an object, named or not.
std::string watch_line(const cli::Args& args, int offset, int count, const std::string& answer, ValueReader read) {
    const fieldmap::FieldMap& map = field_map(args);
    const bool json = args.has("--json");
    // Without names there is nothing to add to a plain answer, so no field is read a second time.
    if (map.empty() && !json) return answer;
    std::string line = json ? "[" : answer;
    const tavoshm::Field* first = tavoshm::find_field(offset);
    // Stops at the end of the layout: a count of 5 with 3 fields left gives 3.
    const tavoshm::Field* last = first + std::min<long>(count, tavoshm::fields.end() - first);
    for (const tavoshm::Field* field = first; field != last; ++field) {
        const fieldmap::Entry* entry = map.by_offset(field->offset);
        if (!json && !entry) continue;
        const std::string value = read(*field);
        if (json) {
            line += std::string(field == first ? "" : ", ") + "{\"offset\": " + std::to_string(field->offset) +
                    ", \"kind\": \"" + tavoshm::name_of(field->kind) + "\", \"value\": " + escape::json_string(value) +
                    json_members(map, field->offset, &value) + "}";
        } else {
            line += dump_text(map, field->offset, value);
        }
    }
    return json ? line + "]" : line;
}

// ---- map -------------------------------------------------------------------

namespace {

// Every field, named for its offset, its kind and width in the description.
void print_template() {
    std::printf("%s\n", fieldmap::template_header);
    for (const tavoshm::Field& field : tavoshm::fields) {
        // The four commas leave unit, scale and writable empty, so the field at 6144 starts its
        // row with 0x1800,field_1800,,,, and its kind lands in the description. What follows must
        // hold no comma, as the cell is not quoted.
        std::printf("0x%04X,field_%04x,,,,%s", field.offset, field.offset, tavoshm::name_of(field.kind));
        if (field.kind == tavoshm::Kind::text) std::printf(" of %d bytes", field.width);
        // A remark in the description, while the writable column stays empty: a template used as
        // it is permits no writes through run_set.
        if (tavoshm::in_writable_group(field.offset)) std::printf("; clients may write it");
        std::printf("\n");
    }
}

// Loads into a map of its own instead of the shared one, so a FILE can be checked whatever map is
// in use.
int check_map(const cli::Args& args) {
    std::string path;
    // operands[0] is the action, so a FILE comes second. It wins over --map, which wins over the
    // map find_map picks.
    if (args.operands.size() > 1) path = args.operands[1];
    else if (const std::string* option = args.value(fieldmap::map_option.name)) path = *option;
    else path = fieldmap::find_map("");
    if (path.empty()) throw cli::UsageError{"no field map to check: give FILE, --map FILE or set TAVOSHM_MAP"};
    fieldmap::FieldMap map;
    std::string error;
    if (!fieldmap::load_map(path, map, error)) fieldmap::fail_bad_map(error);
    int writable = 0;
    // Each flag adds 0 or 1.
    for (const fieldmap::Entry& entry : map.entries()) writable += entry.writable;
    std::printf("%s: %zu named fields, %d of them writable\n", path.c_str(), map.entries().size(), writable);
    return cli::exit_ok;
}

}  // namespace

int run_map(const cli::Args& args) {
    const std::string& action = args.operands[0];
    if (action == "check") return check_map(args);
    // The size test makes the order of these branches matter: the same action further down is
    // reached just when an extra operand was given, and gets a message of its own instead of
    // "unknown ACTION".
    if (action == "rules" && args.operands.size() == 1) {
        conditions::print_rules(field_map(args), fieldmap::find_map(args.value(fieldmap::map_option.name) ? *args.value(fieldmap::map_option.name) : ""));
        return cli::exit_ok;
    }
    if (action == "rules") throw cli::UsageError{"'map rules' takes no FILE: give the map with --map"};
    if (action == "template" && args.operands.size() == 1) {
        print_template();
        return cli::exit_ok;
    }
    if (action == "template") throw cli::UsageError{"'map template' takes no FILE"};
    throw cli::UsageError{"unknown ACTION '" + action + "': check, template or rules"};
}

// ---- get and set -----------------------------------------------------------

int run_get(const cli::Args& args, ValueReader read) {
    std::vector<const fieldmap::Entry*> entries;
    // All names are resolved before the first read, so an unknown one ends the command with
    // nothing printed.
    for (const std::string& name : args.operands) entries.push_back(&entry_named(args, name));
    // Every value first: a region that can't be attached shows no half list.
    std::vector<std::string> raw, values;
    // The raw texts are kept beside the scaled ones because the alarms below are judged on the
    // raw.
    for (const fieldmap::Entry* entry : entries) raw.push_back(read(*entry->field));
    for (std::size_t n = 0; n < entries.size(); ++n) values.push_back(fieldmap::scaled_text(*entries[n], raw[n]));
    // Comes after the values are read and before they are printed, so output can wait as long as
    // the longest stale_after. The values shown are from before that wait.
    const bool stale = conditions::say_if_stale(conditions::look_at_heartbeats(field_map(args), read));

    const bool json = args.has("--json");
    if (json) std::printf("[");
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const fieldmap::Entry& entry = *entries[n];
        const bool text = entry.field->kind == tavoshm::Kind::text;
        if (json) {
            // The comma goes before each object but the first, so the list needs no special case
            // for the last one.
            std::printf("%s\n  {\"name\": \"%s\", \"offset\": %d, \"kind\": \"%s\", \"value\": %s, \"unit\": %s%s}",
                        n ? "," : "", std::string(entry.name).c_str(), entry.field->offset, tavoshm::name_of(entry.field->kind),
                        escape::json_string(values[n]).c_str(), escape::json_string(entry.unit).c_str(),
                        conditions::alarm_member(entry, raw[n]).c_str());
        } else {
            // A text value is quoted even when plain, to show where it starts and ends; a unit is
            // quoted just when it needs escaping.
            std::printf("%s %s%s%s%s\n", std::string(entry.name).c_str(),
                        text ? escape::for_terminal(values[n]).c_str() : values[n].c_str(),
                        entry.unit.empty() ? "" : " ", for_terminal(entry.unit).c_str(),
                        conditions::alarm_mark(entry, raw[n]).c_str());
        }
    }
    if (json) std::printf("\n]\n");
    // A stale region changes the exit status and not the output, so scripts must check the status
    // before they use the values.
    return stale ? cli::exit_failed : cli::exit_ok;
}

// Everything that can be refused from the map and the value is checked before the write call, so
// those failures leave the region as it was. Heartbeats are not looked at: a write to a stale
// region goes ahead without a word.
int run_set(const cli::Args& args, ValueReader read) {
    const fieldmap::Entry& entry = entry_named(args, args.operands[0]);
    const std::string& value = args.operands[1];
    if (!entry.writable) {
        report::sayf("%s is not marked writable in %s; nothing written", std::string(entry.name).c_str(),
                     loaded(args).path.c_str());
        return cli::exit_failed;
    }
    std::string error;
    // Turns the displayed value back into the field's own units: with scale 0.1, 21.5 becomes 215.
    // On failure it gives nothing and fills error, and write_call is then skipped so that this
    // reason is the one reported.
    const std::optional<std::string> item = fieldmap::unscaled_item(entry, value, error);
    // Lets write_call read other fields' current texts, which it needs when a text of the system
    // block has to be written together with those before it.
    const auto current_text = [&](int offset) { return read(*tavoshm::find_field(offset)); };
    const std::optional<fieldmap::WriteCall> call =
        item ? fieldmap::write_call(entry, *item, current_text, error) : std::nullopt;
    if (!call) {
        report::sayf("%s can't take %s: %s; nothing written", std::string(entry.name).c_str(),
                     escape::for_terminal(value).c_str(), error.c_str());
        return cli::exit_failed;
    }
    // The call carries its own offset and count, which can cover more than the named field, so use
    // those and not the entry's.
    const int status = call->system ? shm_sys_write(call->offset, call->count, call->text.c_str())
                                    : shm_write(call->offset, call->count, call->text.c_str());
    // The writer's status becomes the exit status unchanged; 1 and 2 just get a line on stderr
    // first.
    if (status == 2) report::sayf("the region /shm_tavo can't be attached; nothing written");
    if (status == 1) report::sayf("the writer refused %s; nothing written", std::string(entry.name).c_str());
    return status;
}

// ---- help ------------------------------------------------------------------

const char map_help[] =
    "'map check [FILE]' reads a field map (FILE, else the one in use) and says how many fields it\n"
    "names, or prints its first fault as one line tavoshm: FILE:LINE: fault and exits 2. 'map template'\n"
    "prints a map of every field of the region, named for its offset, to edit. 'map rules' prints\n"
    "Prometheus alerting rules for the map's heartbeats and limits, on the families tavoshm-http\n"
    "serves (tavoshm_live, tavoshm_heartbeat_age_seconds, tavoshm_alarm).\n"
    "\n"
    "A field map names fields of the region for every tool: a CSV file (RFC 4180, UTF-8), one row a\n"
    "field, under a header row of the columns offset, name, unit, scale, writable and description in\n"
    "any order (offset and name required, the others optional):\n"
    "\n"
    "  offset,name,unit,scale,writable,description\n"
    "  0x1800,boiler.flow_temp,°C,0.1,yes,\"Flow temperature, in tenths\"\n"
    "  7168,boiler.setpoint,°C,,yes,\n"
    "  0x0000,plant.mode,,,,\n"
    "\n"
    "offset is decimal or hex with 0x, the first byte of a field; name is lower-case letters, digits\n"
    "and _ from a letter on, in groups joined by '.'; scale (a decimal number, not 0, no text field)\n"
    "multiplies the field's number for display; writable is yes or empty, and yes only for fields of\n"
    "the integer and real banks and the system block's groups; unit and description are one line of\n"
    "text. Each field and each name once, rows in any order, blank lines and rows of empty cells\n"
    "(,,,,,) skipped. The field's kind and width always come from the region's layout. Every tool\n"
    "refuses a bad map: it prints the fault after its name (PROG: FILE:LINE: fault) and exits 2.\n"
    "\n"
    "Optional columns declare what the front ends watch for: stale_after (seconds above 0) makes\n"
    "the field a heartbeat, which must change at least that often for the region to be live;\n"
    "low and high are alarm limits in the field's displayed units (low not above high), and\n"
    "hysteresis (0 or more, with low or high) how far back a value must come before its alarm\n"
    "clears; deadband (0 or more) is how far a value must move before the MQTT bridge publishes\n"
    "it again. None of them on a text field.";

// The exit statuses promised here come from run_get's return value and from the reader, so change
// them together.
const char get_help[] =
    "Prints each named field's value, one a line: the name, the value times the field's scale\n"
    "(exact: 215 with scale 0.1 is 21.5) and its unit. Text values are quoted, with controls,\n"
    "formatting characters and bytes that are no UTF-8 escaped. A value past its low or high limit\n"
    "ends with LOW or HIGH (in JSON: alarm). Where the map names heartbeats, each must change\n"
    "first, for at most its stale_after: a stale region is said on stderr and exits 1, the values\n"
    "printed all the same. Exits 1 when the region can't be attached.";

// Decimal division matters for the 0.3 example: in binary floating point 0.3 / 0.1 comes out just
// below 3, which would not be whole for an integer field.
const char set_help[] =
    "Writes VALUE into a field that the field map marks writable: VALUE (a decimal number such as\n"
    "21.5, or the text of a text field) is divided by the field's scale, in decimal, back into the\n"
    "field's own units (0.3 with scale 0.1 stores exactly 3). Refused, with nothing written and\n"
    "exit status 1, for a field not marked writable, a number that is not whole for an integer\n"
    "field or out of its kind's range, or a text with a comma or longer than the field holds. A\n"
    "field of the system block's text group is written with the texts before it as they are read\n"
    "just before; a publisher that changes them in between loses that change. Exits with the\n"
    "writer's status otherwise: 0 done, 2 no region.";

}  // namespace named
