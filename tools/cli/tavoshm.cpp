// tavoshm: looks at and pokes the "/shm_tavo" region from a shell. Values go
// through libtavoshm's exports only; the layout listings and the field kinds
// come from the constexpr field table. The command line is args.h's, the
// quoting of texts escape.h's.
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
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "conditions.h"
#include "escape.h"
#include "exposition.h"
#include "field_map.h"
#include "field_texts.h"
#include "field_names.h"
#include "region_map.h"
#include "region_state.h"
#include "stop_signals.h"
#include "tavoshm.h"
#include "record.h"
#include "report.h"

namespace {

using cli::Args;
using cli::exit_failed;
using cli::exit_ok;
using tavoshm::find_field;

using tavoshm::object_name;
const std::string object_path = region_state::object_path();

// As large as shm_read's own buffer, so that an answer read here is cut
// where shm_read cuts it (65534 characters) and one value text never is.
constexpr int answer_size = TAVOSHM_ANSWER_SIZE;

// ---- operands and failures -------------------------------------------------

// An OFFSET, or a NAME from the field map.
int offset_operand(const Args& args, std::size_t n, int fallback = 0) {
    return n < args.operands.size() ? named::field_offset(args, args.operands[n], "OFFSET")
                                    : (named::field_map(args), fallback);
}

// read, dump and watch want one field or more: a COUNT of 0 or less is a bad
// command line, not an empty answer.
int count_operand(const Args& args, std::size_t n, int fallback) {
    return n < args.operands.size() ? cli::integer(args.operands[n], "COUNT", 1) : fallback;
}

[[noreturn]] void fail_no_field(int offset) {
    report::sayf("no field begins at offset %d (0x%04X); 'tavoshm layout' lists them", offset,
                 static_cast<unsigned>(offset));
    std::exit(exit_failed);
}

[[noreturn]] void fail_unavailable() {
    report::sayf("the region /shm_tavo can't be attached (see the line above); "
                 "'tavoshm status' tells why");
    std::exit(exit_failed);
}

// ---- values ----------------------------------------------------------------

// The value texts of `count` fields from the field at `offset`, each with its
// comma, from one call of the library: one attach attempt at most, and a
// region that can't be attached told apart from an empty text field (whose
// value text is a lone comma). Exits when no field begins at `offset`, before
// touching the region, or when the region can't be attached.
std::string value_texts(int offset, int count) {
    if (!find_field(offset)) fail_no_field(offset);
    static std::vector<char> buffer(answer_size);
    buffer[0] = '\0';
    shm_access_fnc(offset, count, buffer.data(), answer_size);
    if (buffer[0] == '\0') fail_unavailable();
    return buffer.data();
}

// The answer text, as shm_read gives it: the value texts less their last
// character.
std::string library_answer(int offset, int count) {
    std::string texts = value_texts(offset, count);
    texts.pop_back();
    return texts;
}

std::string value_of(const tavoshm::Field& field) { return library_answer(field.offset, 1); }

// The answer text as read and watch print it: on a terminal a text field's
// bytes could steer it, so there each text value is quoted and escaped as
// dump shows it, and each value read alone. Piped or redirected, it is the
// library's answer, byte for byte.
std::string answer_text(int offset, int count) {
    if (!isatty(STDOUT_FILENO)) return library_answer(offset, count);
    const tavoshm::Field* field = find_field(offset);
    if (!field) fail_no_field(offset);
    // The library cuts its answer after this many characters: so does this.
    std::size_t room = answer_size - 2;
    std::string printed;
    for (int n = 0; n < count && field != tavoshm::fields.end() && room > 0; ++n, ++field) {
        if (n > 0) printed += ',', --room;
        std::string value = value_of(*field);
        if (value.size() > room) value.resize(room);
        room -= value.size();
        printed += field->kind == tavoshm::Kind::text ? escape::for_terminal(value) : value;
    }
    return printed;
}

// What the help of read and watch says of it.
#define ON_A_TERMINAL                                                                                 \
    "\n\nOn a terminal, text values are quoted and escaped as dump shows them, so that their bytes\n" \
    "can't steer it; piped or redirected, the answer is printed byte for byte."

// ---- read, write, version, layout, dump ------------------------------------

int run_read(const Args& args) {
    const int offset = offset_operand(args, 0);
    const int count = count_operand(args, 1, 1);
    std::printf("%s\n", answer_text(offset, count).c_str());
    return exit_ok;
}

int report_write_status(int status, const char* accepted) {
    if (status == 1) report::sayf("the writer refused this offset and count (%s)", accepted);
    if (status == 2) report::sayf("the region /shm_tavo can't be attached; nothing written");
    return status;
}

int run_write(const Args& args) {
    const int offset = offset_operand(args, 0);
    const int count = cli::integer(args.operands[1], "COUNT");
    const int status = shm_write(offset, count, args.operands[2].c_str());
    return report_write_status(status,
                               "it takes an offset in the integer bank, 6144 to 7167, or the real bank, 7168 to 9215");
}

int run_sys_write(const Args& args) {
    const int offset = offset_operand(args, 0);
    const int count = cli::integer(args.operands[1], "COUNT");
    const int status = shm_sys_write(offset, count, args.operands[2].c_str());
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
    const fieldmap::FieldMap& names = named::field_map(args);
    if (args.has("--runs")) {
        std::printf("offset  hex     last    kind      count  width\n");
        print_runs(tavoshm::map::region_map, 0, 0);
        return exit_ok;
    }
    const bool json = args.has("--json");
    std::printf(json ? "[" : names.empty() ? "offset  hex     kind  width\n" : "offset  hex     kind  width  name\n");
    for (const tavoshm::Field& field : tavoshm::fields) {
        if (json)
            std::printf("%s\n  {\"offset\": %d, \"kind\": \"%s\", \"width\": %d%s}", &field == &tavoshm::fields[0] ? "" : ",",
                        field.offset, tavoshm::name_of(field.kind), field.width,
                        named::json_members(names, field.offset, nullptr).c_str());
        else
            std::printf("%6d  0x%04X  %-4s  %5d%s\n", field.offset, field.offset, tavoshm::name_of(field.kind),
                        field.width, named::layout_text(names, field.offset).c_str());
    }
    if (json) std::printf("\n]\n");
    return exit_ok;
}

void print_dump_line(const tavoshm::Field& field, const std::string& value, bool json, bool first,
                     const fieldmap::FieldMap& names) {
    const char* kind = tavoshm::name_of(field.kind);
    if (json)
        std::printf("%s\n  {\"offset\": %d, \"kind\": \"%s\", \"width\": %d, \"value\": %s%s}", first ? "" : ",",
                    field.offset, kind, field.width, escape::json_string(value).c_str(),
                    named::json_members(names, field.offset, &value).c_str());
    else
        std::printf("%6d  0x%04X  %-4s  %s%s\n", field.offset, field.offset, kind,
                    field.kind == tavoshm::Kind::text ? escape::for_terminal(value).c_str() : value.c_str(),
                    named::dump_text(names, field.offset, value).c_str());
}

int run_dump(const Args& args) {
    const int offset = offset_operand(args, 0);
    const int count = count_operand(args, 1, INT_MAX);
    const tavoshm::Field* first = find_field(offset);
    if (!first) fail_no_field(offset);
    const tavoshm::Field* last = first + std::min<long>(count, tavoshm::fields.end() - first);

    // Every value first: a region that can't be attached shows no half table.
    std::vector<std::string> values;
    for (const tavoshm::Field* field = first; field != last; ++field) values.push_back(value_of(*field));

    const bool stale = conditions::say_if_stale(conditions::look_at_heartbeats(named::field_map(args), value_of));
    const bool json = args.has("--json");
    std::printf(json ? "[" : "offset  hex     kind  value\n");
    for (const tavoshm::Field* field = first; field != last; ++field)
        print_dump_line(*field, values[field - first], json, field == first, named::field_map(args));
    if (json) std::printf("\n]\n");
    return stale ? exit_failed : exit_ok;
}

// ---- watch -----------------------------------------------------------------

volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) { interrupted = 1; }

void show(const Args& args, int offset, int count, const std::string& answer) {
    std::printf("%s\n", named::watch_line(args, offset, count, answer, value_of).c_str());
    // Output that nobody takes ends the watch; the exit reports it.
    if (std::fflush(stdout) != 0) interrupted = 1;
}

// Waits, looking with stat only, until a first call would attach: the
// library's first call would otherwise create a missing object, empty and
// owned by this user, in the publisher's way. Says so once. False when
// interrupted meanwhile.
bool wait_for_region(const timespec& pause) {
    std::string why;
    bool said = false;
    while (!region_state::ready(why)) {
        if (!std::exchange(said, true))
            report::sayf("waiting for /shm_tavo (%s)", why.c_str());
        if (interrupted) return false;
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Looks at the heartbeats and says when the region turns stale or live
// again; a first look waits for the longest stale_after before it tells.
void say_liveness_change(liveness::Heartbeats& beats, double started_s, bool& said_live) {
    if (beats.empty()) return;
    const double now = liveness::now_s();
    beats.look(now, value_of);
    if (now - started_s <= beats.longest_stale_after()) return;
    const bool live = beats.live(now);
    if (live == std::exchange(said_live, live)) return;
    report::say(live ? "the region /shm_tavo is live again: every heartbeat changes"
                     : "the region /shm_tavo is stale: a heartbeat stopped changing; the values shown are frozen");
}

int run_watch(const Args& args) {
    const int offset = offset_operand(args, 0);
    const int count = count_operand(args, 1, 1);
    if (!find_field(offset)) fail_no_field(offset);
    const std::string* interval = args.value("--interval");
    const int interval_ms = interval ? cli::integer(*interval, "--interval MS", 1, 3600000) : 200;
    const timespec pause{interval_ms / 1000, (interval_ms % 1000) * 1000000L};
    cli::handle_stop_signals(note_interrupt);
    report::set_program("tavoshm watch");   // what it says while it runs names the command
    if (!wait_for_region(pause)) return exit_ok;
    std::string shown = answer_text(offset, count);  // attaches, or exits

    region_state::Mapped mapped;
    mapped.find();  // where the mapping can't be found, nothing is compared
    static const std::string truncated =
        std::string(report::program()) + ": " + region_state::what_happened(region_state::State::shrunk) + "; stopped\n";
    mapped.stop_on_bus_error(truncated.c_str());
    show(args, offset, count, shown);
    bool replaced = false;
    liveness::Heartbeats beats(named::field_map(args));
    bool said_live = true;   // a change of liveness is said, the first time only when stale
    const double started_s = liveness::now_s();
    while (!interrupted) {
        nanosleep(&pause, nullptr);
        // Before the read: a read past the end of a cut object is a bus error.
        const region_state::State state = mapped.check();
        if (state == region_state::State::shrunk) {
            std::fputs(truncated.c_str(), stderr);
            return exit_failed;
        }
        if (state == region_state::State::replaced && !std::exchange(replaced, true))
            report::sayf("%s; the values shown are the old object's, which the publisher no "
                                 "longer writes; start the watch again",
                         region_state::what_happened(state).c_str());
        std::string answer = answer_text(offset, count);
        if (answer != shown) show(args, offset, count, shown = std::move(answer));
        say_liveness_change(beats, started_s, said_live);
    }
    return exit_ok;
}

// ---- status ----------------------------------------------------------------

std::string user_name(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry ? entry->pw_name : "?";
}

std::string group_name(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry ? entry->gr_name : "?";
}

void print_owner(const struct stat& info) {
    std::printf("  owner:      %s (uid %u), group %s (gid %u)\n", user_name(info.st_uid).c_str(),
                static_cast<unsigned>(info.st_uid), group_name(info.st_gid).c_str(), static_cast<unsigned>(info.st_gid));
}

// What the name is when it is no regular file, in the words of the type line.
std::string odd_type(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = readlink(object_path.c_str(), target, sizeof target - 1);
        // Anyone may make a link in /dev/shm: its bytes are shown escaped, as dump shows a text.
        const std::string quoted = escape::for_terminal(length >= 0 ? std::string_view(target, length) : "?");
        const std::string to = quoted.substr(1, quoted.size() - 2);
        return "a symbolic link to '" + to + "', not a regular file: shm_open never follows a link";
    }
    if (S_ISDIR(info.st_mode)) return "a directory, not a regular file";
    if (S_ISFIFO(info.st_mode)) return "a FIFO, not a regular file: it has no size to map";
    if (S_ISSOCK(info.st_mode)) return "a socket, not a regular file";
    if (S_ISCHR(info.st_mode)) return "a character device, not a regular file";
    if (S_ISBLK(info.st_mode)) return "a block device, not a regular file";
    return "not a regular file";
}

// A client's first call opens the name read-write, never through a link,
// and maps it only when the object's size covers the region. Returns whether
// that open succeeds.
bool report_open(const struct stat& info) {
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        // Opening a device may act on it.
        std::printf("  read-write: not tried on a device; clients can't use it as the region\n");
        return false;
    }
    const int fd = shm_open(object_name, O_RDWR, 0);
    if (fd < 0) {
        std::printf("  read-write: this process may NOT open it read-write: %s\n", std::strerror(errno));
        return false;
    }
    close(fd);
    std::printf("  read-write: this process may open it read-write%s\n",
                S_ISREG(info.st_mode) ? "" : ", but every call then reports Error! SHM:Unable to mmap");
    return true;
}

// Looks at the object without creating it: nothing here calls the library,
// whose first call would create a missing object.
int run_status(const Args& args) {
    struct stat info;
    if (lstat(object_path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            std::printf("%s: missing (no %s): no publisher has created it yet\n", object_name, object_path.c_str());
            std::printf("  start the publisher, or tavoshm-publisher for a stand-in\n");
        } else {
            std::printf("%s: can't look at %s: %s\n", object_name, object_path.c_str(), std::strerror(errno));
        }
        return exit_failed;
    }
    std::printf("%s: present (%s)\n", object_name, object_path.c_str());
    if (!S_ISREG(info.st_mode)) {
        // Its size and mode say nothing of a region: a link's are its own.
        std::printf("  type:       %s\n", odd_type(info).c_str());
        print_owner(info);
        if (!S_ISLNK(info.st_mode)) std::printf("  mode:       %04o\n", static_cast<unsigned>(info.st_mode & 07777));
        report_open(info);
        return exit_failed;
    }
    const bool big_enough = info.st_size >= tavoshm::region_size;
    std::printf("  size:       %lld bytes, %d needed: %s\n", static_cast<long long>(info.st_size),
                tavoshm::region_size, big_enough ? "ok" : "too small, clients can't attach until the publisher sizes it");
    print_owner(info);
    std::printf("  mode:       %04o\n", static_cast<unsigned>(info.st_mode & 07777));
    if (info.st_mode & S_IWOTH) std::printf("  warning:    others may write it: any user of this machine can change the region\n");
    const bool opens = report_open(info);
    std::string why;
    const fieldmap::FieldMap& map = named::field_map(args);
    bool live = true;
    if (big_enough && opens && region_state::ready(why)) {
        const conditions::Look look = conditions::look_at_heartbeats(map, value_of);
        conditions::print_liveness(look);
        live = look.beats.live(look.ended_s);
    }
    return big_enough && opens && live ? exit_ok : exit_failed;
}

// ---- metrics for a textfile collector -------------------------------------

// The exposition of every field (exposition.h), written atomically. A region
// that can't be attached still gives a file, with tavoshm_up 0.
int run_metrics(const Args& args) {
    const fieldmap::FieldMap& map = named::field_map(args);
    field_texts::FieldTexts texts(field_texts::all_fields());
    // Looked at first: the library's first call would create a missing
    // object, which a publisher started later would find in its way.
    std::string why;
    const bool ready = region_state::ready(why);
    if (!ready) report::sayf("/shm_tavo can't be read: %s", why.c_str());
    const bool up = ready && texts.read();
    const metrics::Exposition exposition(map);
    for (const std::string& note : exposition.notes()) report::say(note);
    std::string error;
    if (!metrics::write_atomically(args.operands[0], exposition.render(texts.texts(), up), error)) {
        report::say(error);
        return exit_failed;
    }
    return up ? exit_ok : exit_failed;
}

// ---- the command table -----------------------------------------------------

#define NUMBER_FORMS "\n\nOFFSET and COUNT are decimal or hex with 0x." NAMED_FIELDS_HELP

const cli::Option json_option{"--json", nullptr, "one JSON array of {offset, kind, width, value} objects; values are strings"};
const cli::Option& map_option = fieldmap::map_option;

int run_get(const Args& args) { return named::run_get(args, value_of); }
int run_set(const Args& args) { return named::run_set(args, value_of); }

const std::vector<cli::Command> commands = {
    {"read", {"OFFSET", "COUNT"}, 1, {map_option},
     "Prints the answer text of shm_read: the values of COUNT fields (default 1, at least 1) from the\n"
     "field at OFFSET, joined by commas. Exits 1 when no field begins at OFFSET or the region can't be\n"
     "attached." ON_A_TERMINAL NUMBER_FORMS,
     run_read},
    {"write", {"OFFSET", "COUNT", "TEXT"}, 3, {map_option},
     "Writes the integer bank (6144..7167) or the real bank (7168..9215) through shm_write from the\n"
     "comma-separated items of TEXT. Exits with the writer's status: 0 done, 1 refused, 2 no region.\n"
     "A TEXT that begins with -- goes after '--'." NUMBER_FORMS,
     run_write},
    {"sys-write", {"OFFSET", "COUNT", "TEXT"}, 3, {map_option},
     "Writes a group of the system block through shm_sys_write: 2048 3 (two texts and an i32) or\n"
     "2116 12 (twelve u16). Exits with the writer's status: 0 done, 1 refused, 2 no region.\n"
     "A TEXT that begins with -- goes after '--'." NUMBER_FORMS,
     run_sys_write},
    {"version", {}, 0, {}, "Prints the library's version text.", run_version},
    {"layout", {}, 0,
     {{"--runs", nullptr, "the compact map: runs, records and reserved spans"},
      {"--json", nullptr, "one JSON array of {offset, kind, width} objects, with the names of named fields"},
      map_option},
     "Lists the field table, one field a line: offset in decimal and hex, kind, width in bytes, and\n"
     "for a field that the field map names, its name, unit, scale, whether it is writable and its\n"
     "description." NAMED_FIELDS_HELP,
     run_layout},
    {"dump", {"OFFSET", "COUNT"}, 0, {json_option, map_option},
     "Prints every field with its offset, kind and value, one a line: the whole region, or from\n"
     "the field at OFFSET on (COUNT fields, at least 1, default all up to the end). Text values are\n"
     "quoted, with controls, formatting characters and bytes that are no UTF-8 escaped. A named\n"
     "field shows its name, its value scaled with its unit, and its description (in JSON: name,\n"
     "unit, scale, writable, description and scaled), and LOW or HIGH past its limits (alarm). With\n"
     "heartbeats in the map, a stale region is said on stderr and exits 1, as get does." NUMBER_FORMS,
     run_dump},
    {"watch", {"OFFSET", "COUNT"}, 1,
     {{"--interval", "MS", "how often to look, in milliseconds (default 200)"},
      {"--json", nullptr, "each time one line of a JSON array of {offset, kind, value}, with names as dump's"},
      map_option},
     "Prints the answer of 'read OFFSET [COUNT]' now and whenever it changes, until SIGINT, SIGTERM\n"
     "or SIGHUP (exit 0). Waits (saying why once) until /shm_tavo exists with its full size and this\n"
     "user may open it read-write, creating nothing. Says so on stderr once when /shm_tavo is\n"
     "removed or replaced (a publisher restarted): the watch keeps the old object, as every client\n"
     "does. Stops with exit 1 when the object is truncated. With a field map, each line ends with\n"
     "the named fields among them, each with its name, value scaled with its unit, description and\n"
     "LOW or HIGH past its limits. With heartbeats in the map, says on stderr when the region turns\n"
     "stale (a heartbeat stopped changing) and live again."
     ON_A_TERMINAL NUMBER_FORMS,
     run_watch},
    {"record", {"FILE", "FIELD", "FIELD..."}, 2, record::options(), record::help, record::run},
    {"get", {"NAME", "NAME..."}, 1, {{"--json", nullptr, "one JSON array of {name, offset, kind, value, unit}"}, map_option},
     named::get_help, run_get},
    {"set", {"NAME", "VALUE"}, 2, {map_option}, named::set_help, run_set},
    {"map", {"ACTION", "FILE"}, 1, {map_option}, named::map_help, named::run_map},
    {"metrics", {"FILE"}, 1, {map_option},
     "Writes every field's value once to FILE in Prometheus' text exposition format, as\n"
     "tavoshm-http serves it on /metrics, for node_exporter's textfile collector: written to a\n"
     "hidden file beside FILE, then renamed over it. Numeric fields are tavoshm_field{offset,kind}\n"
     "gauges, texts tavoshm_text_info{offset,value} labels, named fields of the map gauges of\n"
     "their own name in their base unit. Exits 1 when the region can't be attached (the file then\n"
     "says tavoshm_up 0) or FILE can't be written, 2 for a bad map.",
     run_metrics},
    {"status", {}, 0, {map_option},
     "Tells whether /shm_tavo exists and what it is, its size against the 18848 bytes needed, its\n"
     "owner and mode, and whether this process may open it read-write. Creates nothing. With a\n"
     "field map that names heartbeats (stale_after), it then looks at them until each has changed,\n"
     "for at most its stale_after, and tells whether the region is live or stale and how long each\n"
     "took. Exits 1 when a client could not use it, or it is stale.",
     run_status},
};

}  // namespace

int main(int argc, char** argv) {
    // The library's line is the loaded library's own text.
    const std::string version = std::string("tavoshm " TAVOSHM_TOOL_VERSION "\nlibtavoshm ") + version_read();
    return cli::run_tool("tavoshm", "Looks at and writes the /shm_tavo region through libtavoshm.", commands,
                         "The stand-in publisher is tavoshm-publisher.", version, argc, argv);
}
