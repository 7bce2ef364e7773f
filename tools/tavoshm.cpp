// tavoshm: looks at and pokes the "/shm_tavo" region from a shell. Values go
// through libtavoshm's exports only; the layout listings and the field kinds
// come from the constexpr field table.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field_table.h"
#include "tavoshm.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// A bad command line: reported with the command's name, exit code 2, and
// before anything reaches the region.
struct UsageError {
    std::string message;
};

struct Option {
    const char* name;  // "--json"
    const char* value; // name of its value ("MS"), or null for a flag
    const char* help;
};

struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    bool has(std::string_view name) const {
        return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
    }
    std::optional<std::string> value(std::string_view name) const {
        for (const auto& o : options)
            if (o.first == name) return o.second;
        return std::nullopt;
    }
};

struct Command {
    const char* name;
    std::vector<const char*> operands;  // names, in order
    int required;                       // how many of them must be given
    std::vector<Option> options;
    const char* description;
    int (*run)(const Args&);
};

// ---- numbers -------------------------------------------------------------

// Decimal or 0x hex, optionally signed, the whole text, within int's range.
int parse_int(const std::string& text, const char* what) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' || end != digits.data() + digits.size() ||
        (error != std::errc{} && error != std::errc::result_out_of_range))
        throw UsageError{std::string("bad ") + what + " '" + text + "': not a number (decimal, or hex with 0x)"};
    if (negative) value = -value;
    if (error == std::errc::result_out_of_range || value < INT_MIN || value > INT_MAX)
        throw UsageError{std::string("bad ") + what + " '" + text + "': out of range"};
    return static_cast<int>(value);
}

// ---- the field table -----------------------------------------------------

const tavoshm::Field* field_at(int offset) {
    const auto& fields = tavoshm::fields;
    const auto it = std::lower_bound(fields.begin(), fields.end(), offset,
                                     [](const tavoshm::Field& f, int at) { return f.offset < at; });
    return it != fields.end() && it->offset == offset ? &*it : nullptr;
}

[[noreturn]] void fail_no_field(int offset) {
    std::fprintf(stderr, "tavoshm: no field begins at offset %d (0x%04X); 'tavoshm layout' lists them\n", offset,
                 static_cast<unsigned>(offset));
    std::exit(exit_failed);
}

[[noreturn]] void fail_unavailable() {
    std::fprintf(stderr,
                 "tavoshm: the region /shm_tavo can't be attached (see the line above); "
                 "'tavoshm status' tells why\n");
    std::exit(exit_failed);
}

// ---- values --------------------------------------------------------------

// The value text of one field, as the library forms it, or nothing while the
// region can't be attached.
std::optional<std::string> value_of(const tavoshm::Field& field) {
    char text[128] = "";
    shm_access_fnc(field.offset, 1, text, sizeof text);
    const std::size_t length = std::strlen(text);
    if (length == 0) return std::nullopt;
    return std::string(text, length - 1);  // without its comma
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(s[n]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned code;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return 0;
    if (s.size() < length) return 0;
    for (std::size_t n = 1; n < length; ++n) {
        if ((byte(n) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(n) & 0x3F);
    }
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
    return length;
}

// For a terminal: quoted, with control bytes and bytes that are no UTF-8 as
// \xNN, so nothing is lost and nothing steers the terminal.
std::string quoted_for_reading(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t length = utf8_sequence(text);
        const auto c = static_cast<unsigned char>(text.front());
        if (length == 0 || c < 0x20 || c == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out + "\"";
}

// A JSON string. Bytes that are no UTF-8 become U+FFFD: JSON text has no
// way to carry them.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const std::size_t length = utf8_sequence(text);
        const auto c = static_cast<unsigned char>(text.front());
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[7];
                std::snprintf(escape, sizeof escape, "\\u%04X", c);
                out += escape;
            } else {
                out.append(text.substr(0, length));
            }
        }
        text.remove_prefix(length);
    }
    return out + "\"";
}

// ---- subcommands ---------------------------------------------------------

int operand_or(const Args& args, std::size_t n, const char* what, int fallback) {
    return n < args.positional.size() ? parse_int(args.positional[n], what) : fallback;
}

int run_read(const Args& args) {
    const int offset = parse_int(args.positional[0], "OFFSET");
    const int count = operand_or(args, 1, "COUNT", 1);
    const std::string answer = shm_read(offset, count);
    if (answer.empty() && count > 0) {
        const tavoshm::Field* field = field_at(offset);
        if (!field) fail_no_field(offset);
        // An empty answer is also the value of one empty text field.
        if (field->kind != tavoshm::Kind::text || !value_of(*field)) fail_unavailable();
    }
    std::printf("%s\n", answer.c_str());
    return exit_ok;
}

int report_write_status(int status, const char* accepted) {
    if (status == 1) std::fprintf(stderr, "tavoshm: the writer refused this offset and count (%s)\n", accepted);
    if (status == 2) std::fprintf(stderr, "tavoshm: the region /shm_tavo can't be attached; nothing written\n");
    return status;
}

int run_write(const Args& args) {
    const int offset = parse_int(args.positional[0], "OFFSET");
    const int count = parse_int(args.positional[1], "COUNT");
    const int status = shm_write(offset, count, args.positional[2].c_str());
    return report_write_status(status, "it takes an offset in the banks, 6144 to 9215");
}

int run_sys_write(const Args& args) {
    const int offset = parse_int(args.positional[0], "OFFSET");
    const int count = parse_int(args.positional[1], "COUNT");
    const int status = shm_sys_write(offset, count, args.positional[2].c_str());
    return report_write_status(status, "it takes 2048 3 or 2116 12");
}

int run_version(const Args&) {
    std::printf("%s\n", version_read());
    return exit_ok;
}

void print_runs(std::span<const tavoshm::Row> rows, int base, int depth) {
    for (const tavoshm::Row& row : rows) {
        const int start = base + row.offset;
        const int end = std::min(start + row.count * row.width, tavoshm::region_size);
        const char* what = row.type == tavoshm::RowType::reserved  ? "reserved"
                           : row.type == tavoshm::RowType::records ? "records"
                                                                   : tavoshm::name_of(row.kind);
        if (depth == 0) std::printf("%6d  0x%04X  0x%04X  ", start, start, end - 1);
        else std::printf("        +%-5d  +%-5d  ", row.offset, row.offset + row.count * row.width - 1);
        std::printf("%-8s  %5d  %5d", what, static_cast<int>(row.count), static_cast<int>(row.width));
        if (start + row.count * row.width > tavoshm::region_size) std::printf("  cut at the region's end");
        std::printf("\n");
        if (row.type == tavoshm::RowType::records) print_runs(row.shape, 0, depth + 1);
    }
}

int run_layout(const Args& args) {
    if (args.has("--runs")) {
        std::printf("offset  hex     last    kind      count  width\n");
        print_runs(tavoshm::map::region_map, 0, 0);
        return exit_ok;
    }
    std::printf("offset  hex     kind  width\n");
    for (const tavoshm::Field& field : tavoshm::fields)
        std::printf("%6d  0x%04X  %-4s  %5d\n", field.offset, field.offset, tavoshm::name_of(field.kind), field.width);
    return exit_ok;
}

int run_dump(const Args& args) {
    const auto& fields = tavoshm::fields;
    const int offset = operand_or(args, 0, "OFFSET", 0);
    const int count = operand_or(args, 1, "COUNT", INT_MAX);
    const tavoshm::Field* first = field_at(offset);
    if (!first) fail_no_field(offset);
    const long left = fields.end() - first;
    const tavoshm::Field* last = first + std::clamp<long>(count, 0, left);

    std::vector<std::string> values;
    for (const tavoshm::Field* field = first; field != last; ++field) {
        auto value = value_of(*field);
        if (!value) fail_unavailable();
        values.push_back(*std::move(value));
    }

    const bool json = args.has("--json");
    std::printf(json ? "[" : "offset  hex     kind  value\n");
    for (const tavoshm::Field* field = first; field != last; ++field) {
        const std::string& value = values[field - first];
        const char* kind = tavoshm::name_of(field->kind);
        if (json)
            std::printf("%s\n  {\"offset\": %d, \"kind\": \"%s\", \"width\": %d, \"value\": %s}",
                        field == first ? "" : ",", field->offset, kind, field->width, json_string(value).c_str());
        else
            std::printf("%6d  0x%04X  %-4s  %s\n", field->offset, field->offset, kind,
                        field->kind == tavoshm::Kind::text ? quoted_for_reading(value).c_str() : value.c_str());
    }
    if (json) std::printf("%s]\n", first == last ? "" : "\n");
    return exit_ok;
}

volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) { interrupted = 1; }

int run_watch(const Args& args) {
    const int offset = parse_int(args.positional[0], "OFFSET");
    const int count = operand_or(args, 1, "COUNT", 1);
    const auto interval = args.value("--interval");
    const int interval_ms = interval ? parse_int(*interval, "--interval MS") : 200;
    if (interval_ms < 1 || interval_ms > 3600000)
        throw UsageError{"bad --interval MS '" + *interval + "': give 1 to 3600000 milliseconds"};
    if (count < 1) throw UsageError{"bad COUNT '" + args.positional[1] + "': watch needs at least one field"};
    const tavoshm::Field* field = field_at(offset);
    if (!field) fail_no_field(offset);
    if (!value_of(*field)) fail_unavailable();

    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const timespec pause{interval_ms / 1000, (interval_ms % 1000) * 1000000L};
    std::optional<std::string> shown;
    while (!interrupted) {
        std::string answer = shm_read(offset, count);
        if (answer != shown) {
            std::printf("%s\n", answer.c_str());
            std::fflush(stdout);
            shown = std::move(answer);
        }
        nanosleep(&pause, nullptr);
    }
    return exit_ok;
}

constexpr char object_name[] = "/shm_tavo";
constexpr char object_path[] = "/dev/shm/shm_tavo";

std::string user_name(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry ? entry->pw_name : "?";
}

std::string group_name(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry ? entry->gr_name : "?";
}

// Looks at the object without creating it: nothing here calls the library,
// whose first call would create a missing object.
int run_status(const Args&) {
    struct stat info;
    if (lstat(object_path, &info) != 0) {
        if (errno == ENOENT) {
            std::printf("%s: missing (no %s): no publisher has created it yet\n", object_name, object_path);
            std::printf("  start the publisher, or tavoshm-publisher for a stand-in\n");
        } else {
            std::printf("%s: can't look at %s: %s\n", object_name, object_path, std::strerror(errno));
        }
        return exit_failed;
    }
    bool usable = true;
    std::printf("%s: present (%s)\n", object_name, object_path);
    if (!S_ISREG(info.st_mode)) {
        std::printf("  type:       not a regular file: shm_open won't open it\n");
        usable = false;
    }
    const bool big_enough = info.st_size >= tavoshm::region_size;
    usable &= big_enough;
    std::printf("  size:       %lld bytes, %d needed: %s\n", static_cast<long long>(info.st_size),
                tavoshm::region_size, big_enough ? "ok" : "too small, clients can't attach until the publisher sizes it");
    std::printf("  owner:      %s (uid %u), group %s (gid %u)\n", user_name(info.st_uid).c_str(),
                static_cast<unsigned>(info.st_uid), group_name(info.st_gid).c_str(), static_cast<unsigned>(info.st_gid));
    std::printf("  mode:       %04o\n", static_cast<unsigned>(info.st_mode & 07777));
    if (info.st_mode & S_IWOTH) std::printf("  warning:    others may write it: any user of this machine can change the region\n");

    const int fd = shm_open(object_name, O_RDWR, 0);
    if (fd >= 0) {
        close(fd);
        std::printf("  read-write: this process may open it read-write\n");
    } else {
        std::printf("  read-write: this process may NOT open it read-write: %s\n", std::strerror(errno));
        usable = false;
    }
    return usable ? exit_ok : exit_failed;
}

// ---- command line --------------------------------------------------------

const Option json_option{"--json", nullptr, "one JSON array of {offset, kind, width, value} objects; values are strings"};

const std::vector<Command> commands = {
    {"read", {"OFFSET", "COUNT"}, 1, {},
     "Prints the answer of shm_read: the values of COUNT fields (default 1) from the field at OFFSET,\n"
     "joined by commas. Exits 1 when no field begins at OFFSET or the region can't be attached.",
     run_read},
    {"write", {"OFFSET", "COUNT", "TEXT"}, 3, {},
     "Writes the integer bank (6144..7167) or the real bank (7168..9215) through shm_write from the\n"
     "comma-separated items of TEXT. Exits with the writer's status: 0 done, 1 refused, 2 no region.",
     run_write},
    {"sys-write", {"OFFSET", "COUNT", "TEXT"}, 3, {},
     "Writes a group of the system block through shm_sys_write: 2048 3 (two texts and an i32) or\n"
     "2116 12 (twelve u16). Exits with the writer's status: 0 done, 1 refused, 2 no region.",
     run_sys_write},
    {"version", {}, 0, {}, "Prints the library's version text.", run_version},
    {"layout", {}, 0, {{"--runs", nullptr, "the compact map: runs, records and reserved spans"}},
     "Lists the field table, one field a line: offset in decimal and hex, kind, width in bytes.", run_layout},
    {"dump", {"OFFSET", "COUNT"}, 0, {json_option},
     "Prints every field with its offset, kind and value, one a line: the whole region, or from\n"
     "the field at OFFSET on (COUNT fields, default all up to the end). Text values are quoted.",
     run_dump},
    {"watch", {"OFFSET", "COUNT"}, 1, {{"--interval", "MS", "how often to look, in milliseconds (default 200)"}},
     "Prints the answer of 'read OFFSET [COUNT]' now and whenever it changes, until interrupted.", run_watch},
    {"status", {}, 0, {},
     "Tells whether /shm_tavo exists, its size against the 18848 bytes needed, its owner and mode,\n"
     "and whether this process may open it read-write. Creates nothing. Exits 1 when a client\n"
     "could not use it.",
     run_status},
};

std::string synopsis(const Command& command) {
    std::string text = std::string("tavoshm ") + command.name;
    for (const Option& option : command.options)
        text += std::string(" [") + option.name + (option.value ? std::string(" ") + option.value : "") + "]";
    for (std::size_t n = 0; n < command.operands.size(); ++n)
        text += n < static_cast<std::size_t>(command.required) ? std::string(" ") + command.operands[n]
                                                              : std::string(" [") + command.operands[n];
    text += std::string(command.operands.size() - command.required, ']');
    return text;
}

void print_help(const Command& command) {
    std::printf("usage: %s\n\n%s\n", synopsis(command).c_str(), command.description);
    if (std::strcmp(command.name, "read") == 0 || std::strcmp(command.name, "dump") == 0 ||
        std::strcmp(command.name, "watch") == 0 || std::strstr(command.name, "write"))
        std::printf("\nOFFSET and COUNT are decimal or hex with 0x.\n");
    std::printf("\noptions:\n");
    for (const Option& option : command.options)
        std::printf("  %s%s%s\n      %s\n", option.name, option.value ? " " : "", option.value ? option.value : "",
                    option.help);
    std::printf("  -h, --help\n      this text\n");
}

void print_overview(FILE* out) {
    std::fprintf(out, "usage: tavoshm COMMAND [ARGS]\n\nLooks at and writes the /shm_tavo region through libtavoshm.\n\n"
                      "commands:\n");
    for (const Command& command : commands) std::fprintf(out, "  %s\n", synopsis(command).c_str() + 8);
    std::fprintf(out, "\n'tavoshm COMMAND --help' tells more. The stand-in publisher is tavoshm-publisher.\n");
}

Args parse_args(const Command& command, int argc, char** argv) {
    Args args;
    bool operands_only = false;
    for (int n = 0; n < argc; ++n) {
        const std::string arg = argv[n];
        // Options are long ones and -h: an operand may begin with one dash
        // ("-5", "-1,-2", "-inf").
        if (operands_only || !(arg.starts_with("--") || arg == "-h")) {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            operands_only = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            print_help(command);
            std::exit(exit_ok);
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const auto option = std::find_if(command.options.begin(), command.options.end(),
                                         [&](const Option& o) { return name == o.name; });
        if (option == command.options.end()) throw UsageError{"unknown option '" + name + "'"};
        if (!option->value) {
            if (equals != std::string::npos) throw UsageError{"option " + name + " takes no value"};
            args.options.emplace_back(name, "");
        } else if (equals != std::string::npos) {
            args.options.emplace_back(name, arg.substr(equals + 1));
        } else if (n + 1 < argc) {
            args.options.emplace_back(name, argv[++n]);
        } else {
            throw UsageError{"option " + name + " needs a value (" + option->value + ")"};
        }
    }
    const std::size_t given = args.positional.size();
    if (given < static_cast<std::size_t>(command.required))
        throw UsageError{std::string("missing ") + command.operands[given]};
    if (given > command.operands.size())
        throw UsageError{"unexpected argument '" + args.positional[command.operands.size()] + "'"};
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print_overview(stderr);
        return exit_usage;
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        print_overview(stdout);
        return exit_ok;
    }
    const auto command = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return name == c.name; });
    if (command == commands.end()) {
        std::fprintf(stderr, "tavoshm: unknown command '%s'\n", name.c_str());
        std::fprintf(stderr, "Try 'tavoshm --help'.\n");
        return exit_usage;
    }
    try {
        return command->run(parse_args(*command, argc - 2, argv + 2));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tavoshm %s: %s\n", command->name, error.message.c_str());
        std::fprintf(stderr, "usage: %s\nTry 'tavoshm %s --help'.\n", synopsis(*command).c_str(), command->name);
        return exit_usage;
    }
}
