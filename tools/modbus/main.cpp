// tavoshm-modbus: the "/shm_tavo" region as a Modbus TCP server, every
// numeric field at registers that the layout alone numbers (register_map.h),
// read through libtavoshm's exports when a client asks; writes only when
// allowed, of whole writable fields, through the library's writers. The
// command line is args.h's.
#include <signal.h>

#include <cstdio>
#include <string>

#include "args.h"
#include "modbus_server.h"
#include "modbus_settings.h"
#include "register_csv.h"
#include "stop_signals.h"
#include "tavoshm.h"

namespace {

using modbus::Settings;

// The command line becomes one Settings, which either prints the register map or runs the server.
// settings_of calls the take_ functions in turn; a bad address, network, encoding or map throws
// cli::UsageError there, before a socket is opened. run then branches on --register-map, and
// otherwise goes through start, the start line and serve in that order. Server keeps a reference
// to the Settings, so the object in run has to outlive it. The text of each address is kept beside
// its parsed form, for messages.
void take_listen(const std::string& text, Settings& settings) {
    std::string why;
    if (!modbus::parse_listen(text, settings.address, why))
        throw cli::UsageError{"bad --listen '" + text + "': " + why};
    settings.address_text = text;
}

// The two lists grow together, so entry n of one is entry n of the other: the parsed networks
// decide who may connect, the texts go into the start line. Without the option both stay empty,
// and an empty list admits every client.
void take_allow_from(const cli::Args& args, Settings& settings) {
    for (const std::string& text : args.values("--allow-from")) {
        modbus::Network network;
        std::string why;
        if (!modbus::parse_network(text, network, why))
            throw cli::UsageError{"bad --allow-from '" + text + "': " + why};
        settings.allow_from.push_back(network);
        settings.allow_from_text.push_back(text);
    }
}

// An option that is not given leaves the default of Encoding in place. The values are compared
// exactly, so "Big" or "F64" is refused.
void take_encoding(const cli::Args& args, Settings& settings) {
    if (const std::string* order = args.value("--word-order")) {
        if (*order != "big" && *order != "little")
            throw cli::UsageError{"bad --word-order '" + *order + "': give big or little"};
        // The check above leaves only two possible texts, so whatever is not "big" is "little"
        // here; a third word order would need both lines changed.
        settings.encoding.words = *order == "big" ? modbus::WordOrder::high_first : modbus::WordOrder::low_first;
    }
    if (const std::string* reals = args.value("--reals")) {
        if (*reals != "f64" && *reals != "f32") throw cli::UsageError{"bad --reals '" + *reals + "': give f64 or f32"};
        settings.encoding.reals = *reals == "f64" ? modbus::Reals::f64 : modbus::Reals::f32;
    }
}

void take_map(const cli::Args& args, Settings& settings) {
    const std::string* option = args.value("--map");
    // An empty path means that there is no map. The other code tests map_path for this and not the
    // map itself, so the two have to be set together.
    settings.map_path = fieldmap::find_map(option ? *option : "");
    std::string error;
    // A map that was found but can't be loaded ends the start instead of being passed over:
    // without a map, --allow-writes would no longer be held to the fields marked writable.
    if (!settings.map_path.empty() && !fieldmap::load_map(settings.map_path, settings.map, error))
        throw cli::UsageError{"bad map: " + error};
}

Settings settings_of(const cli::Args& args) {
    Settings settings;
    // The default text goes through the same parser as a given one, because Settings starts with a
    // zeroed address that only parse_listen fills.
    take_listen(args.value("--listen") ? *args.value("--listen") : settings.address_text, settings);
    take_allow_from(args, settings);
    take_encoding(args, settings);
    take_map(args, settings);
    settings.allow_writes = args.has("--allow-writes");
    // The lower bound of 1 also matters to Server::admit, which casts max_clients to size_t: a
    // negative number would become a huge limit there.
    if (const std::string* clients = args.value("--max-clients"))
        settings.max_clients = cli::integer(*clients, "--max-clients", 1, 1000);
    if (const std::string* idle = args.value("--idle-timeout"))
        settings.idle_timeout_s = cli::integer(*idle, "--idle-timeout", 1, 86400);
    return settings;
}

std::string start_line(const Settings& settings, int port) {
    const std::string where = settings.address_text.substr(0, settings.address_text.rfind(':') + 1) +
                              std::to_string(port);
    std::string from;
    // An empty `from` marks the first network, which gets no comma before it; if it is still empty
    // after the loop, the line leaves out the clients part.
    for (const std::string& network : settings.allow_from_text) from += (from.empty() ? "" : ", ") + network;
    return "serving " + std::to_string(tavoshm::numeric_field_count) + " fields of /shm_tavo in registers 0 to " +
           std::to_string(tavoshm::register_count - 1) + " (0-based) on " + where + ": " +
           modbus::encoding_text(settings.encoding) +
           (settings.map_path.empty() ? "" : "; the map " + settings.map_path) +
           (from.empty() ? "" : "; clients from " + from) +
           (settings.allow_writes ? "; writes allowed" : "; writes off");
}

int run(const cli::Args& args) {
    const Settings settings = settings_of(args);
    // This branch comes before the signals and the server, so the map can be printed while another
    // process holds the port. It uses the same settings as serving would, so --map, --reals,
    // --word-order and --allow-writes all shape what is printed.
    if (args.has("--register-map")) {
        // A null pointer stands for no map, the same choice as in Server's constructor; passing
        // the empty FieldMap instead would look like a map that marks nothing writable.
        const fieldmap::FieldMap* map = settings.map_path.empty() ? nullptr : &settings.map;
        const modbus::RegisterAccess registers(settings.encoding, map, settings.allow_writes);
        const modbus::DiscreteInputs inputs(map);
        modbus::print_register_map(stdout, registers, inputs, map);
        return cli::exit_ok;
    }
    // signalfd in serve receives only signals that are blocked, so this has to come first. A stop
    // signal that arrives while the server starts stays pending and ends the first round of the
    // loop.
    const sigset_t stop_signals = cli::block_stop_signals();
    // With SIGPIPE ignored, writing to a peer that has gone fails with EPIPE instead of ending the
    // process, and Server::answer can close that one connection.
    signal(SIGPIPE, SIG_IGN);
    modbus::Server server(settings);
    // start has already said why it failed, so nothing is added here.
    if (!server.start()) return cli::exit_failed;
    modbus::say(start_line(settings, server.port()));
    // serve returns false only when the region went stale. That becomes exit_failed, so whoever
    // started the process can tell it from a stop by signal and start a new one.
    const bool stopped = server.serve(stop_signals);
    modbus::say("stopped");
    return stopped ? cli::exit_ok : cli::exit_failed;
}

// Options are looked up by their text, so each name here has to match the one used in settings_of
// or run. A nullptr in the second place marks an option without a value, and the final true one
// that may be repeated. The defaults and ranges in the help are plain text: a change in Settings
// or settings_of has to be made here too.
const cli::Command tool{
    "tavoshm-modbus",
    {},
    0,
    {{"--listen", "ADDR:PORT", "where to listen (default 127.0.0.1:1502; [::1]:PORT for IPv6, port 0 any free one)"},
     {"--allow-from", "CIDR", "take connections only from this network (ADDR/BITS or one ADDR; repeatable)", true},
     {"--word-order", "big|little", "the word order of values of several registers: big (default), high word "
                                    "first; little, low word first"},
     {"--reals", "f64|f32", "f64 fields as f64 in 4 registers (default), or as f32 in the first 2 of their 4"},
     {"--map", "FILE", "names, units and scales of fields (default $TAVOSHM_MAP, else /etc/tavoshm/fields.csv); "
                       "with one, only fields marked writable take writes"},
     {"--allow-writes", nullptr, "take writes (functions 06 and 16) of whole fields of the writable groups"},
     {"--max-clients", "N", "connections open at once (1 to 1000, default 16)"},
     {"--idle-timeout", "S", "close a connection without a whole request for S seconds (1 to 86400, default 60)"},
     {"--register-map", nullptr, "print the register map as CSV, as these options make it, and exit"}},
    "Serves the /shm_tavo region as a Modbus TCP server. Every numeric field has registers at an\n"
    "address that the layout alone gives: in layout order from register 0 (0-based, as on the\n"
    "wire), i8, u8, i16 and u16 fields one register each, i32 and f32 two, u64 and f64 four; text\n"
    "fields have none. --register-map prints the whole map (register,count,type,offset,name,unit,\n"
    "scale,writable), then the discrete inputs. Registers are big-endian; a value of several registers comes high word first\n"
    "unless --word-order little; i8 and i16 are signed registers. The raw value travels: a scale of\n"
    "the map stays in the register map. With --reals f32 an f64 field gives its value rounded to the\n"
    "nearest f32 in its first two registers; its last two read 0, and no field moves.\n"
    "\n"
    "Functions 03 (read holding registers) and 04 (read input registers) read the same registers,\n"
    "through libtavoshm when asked. A read that covers a register past the last or only part of a\n"
    "value answers exception 02 (illegal data address); any function but 02, 03, 04 and (with\n"
    "--allow-writes) 06 and 16 exception 01. While /shm_tavo is not there, requests answer\n"
    "exception 04 (server device failure) and nothing is created. When the object attached is\n"
    "removed, replaced (a publisher restarted) or cut, the server stops with exit status 1: the\n"
    "library stays on its first mapping, so only a new process sees the new region.\n"
    "\n"
    "Function 02 (read discrete inputs) reads the region's conditions as the map declares them.\n"
    "Input 0 is 1 while the region is live: there, and with every heartbeat of the map (its\n"
    "stale_after fields) seen to change within its time; 0 while stale or not there (no exception\n"
    "04). Inputs 1 on are the alarms, for each limited field of the map in layout order one input\n"
    "for low and then one for high, as it gives them: 1 while the value is past the limit, until\n"
    "back past the hysteresis. They are looked at once a second and at each read of them; a read\n"
    "past the last answers exception 02. --register-map lists them, type discrete.\n"
    "\n"
    "Safe by default: read-only, on loopback. Modbus has no authentication: --listen 0.0.0.0:1502\n"
    "opens the port to the network, --allow-from limits who may connect at all. With\n"
    "--allow-writes, functions 06 and 16 write whole fields of the writable groups (the integer and\n"
    "real banks, the system block's i32 and u16 fields; with a map, only those marked writable),\n"
    "never a text, through the library's writers; a write of part of a field or of any other field\n"
    "answers exception 02 and writes nothing. Port 502 needs CAP_NET_BIND_SERVICE. Bounded:\n"
    "--max-clients connections, --idle-timeout, requests as the protocol bounds them (125 registers\n"
    "a read, 123 a write); a malformed frame closes its own connection only.",
    run,
};

std::string version() {
    // The tool's version is joined to the literals beside it by the preprocessor's rules, so the
    // macro has to be a string literal. The libmodbus numbers are variables of the library and not
    // its header's macros, so they give the version actually loaded.
    return std::string("tavoshm-modbus " TAVOSHM_TOOL_VERSION "\nlibtavoshm ") + version_read() + "\nlibmodbus " +
           std::to_string(libmodbus_version_major) + "." + std::to_string(libmodbus_version_minor) + "." +
           std::to_string(libmodbus_version_micro);
}

}  // namespace

// version() is evaluated before run_tool looks at the arguments, so version_read is called at
// every start, not just when the version is asked for.
int main(int argc, char** argv) { return cli::run_tool(tool, version(), argc, argv); }
