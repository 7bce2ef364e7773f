// tavoshm-mqtt: bridges the "/shm_tavo" region to an MQTT broker. Values go
// out through libtavoshm's exports, writes (when allowed) come in through
// them; the command line is args.h's.
#include <fcntl.h>
#include <mosquitto.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "args.h"
#include "bridge.h"
#include "escape.h"
#include "map_choice.h"
#include "named_fields.h"
#include "mqtt_settings.h"
#include "tavoshm.h"
#include "values.h"

namespace {

using bridge::Settings;

// A copy of the option's value, or the fallback when the option was not given. An option given
// with an empty text yields that empty text and not the fallback, so callers that can't use one
// check for it themselves, as host_option does.
std::string text_option(const cli::Args& args, const char* name, std::string fallback = "") {
    const std::string* value = args.value(name);
    return value ? *value : fallback;
}

// A text that goes into MQTT packets as it stands (a client id, a user
// name): MQTT takes only UTF-8 without NUL or control characters, up to
// 65535 bytes, and a broker drops a client that sends anything else.
std::string mqtt_text_option(const cli::Args& args, const char* name) {
    const std::string* value = args.value(name);
    // Only an option that was not given yields "", since an empty value is refused below.
    // Link::open relies on this: an empty client id makes it pass null to libmosquitto, and an
    // empty user name makes it log in without one.
    if (!value) return "";
    // The size is tested before the cast to int, so the length handed to libmosquitto always fits.
    if (value->empty() || value->size() > 65535 ||
        mosquitto_validate_utf8(value->c_str(), static_cast<int>(value->size())) != MOSQ_ERR_SUCCESS)
        throw cli::UsageError{std::string("bad ") + name + " " + escape::for_terminal(*value) +
                              ": give 1 to 65535 bytes of UTF-8 text without control characters"};
    return *value;
}

// A host name or address: a text without blanks or controls.
std::string host_option(const cli::Args& args, std::string fallback) {
    const std::string host = text_option(args, "--host", std::move(fallback));
    // Without the cast to unsigned char, a platform with signed char would see each byte of a
    // non-ASCII character as negative, so below ' ', and refuse the name: 0xC3 would count as -61.
    const bool plain = std::none_of(host.begin(), host.end(),
                                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; });
    if (host.empty() || !plain || !escape::is_utf8(host))
        throw cli::UsageError{"bad --host " + escape::for_terminal(host) + ": give a host name or an address"};
    return host;
}

// Only a given value is held to low and high; the fallback is returned as it is. It may therefore
// lie outside the range to mark an option that was not given, as the 0 for --snapshot does, whose
// range begins at 1.
int int_option(const cli::Args& args, const char* name, int fallback, int low, int high) {
    const std::string* value = args.value(name);
    return value ? cli::integer(*value, name, low, high) : fallback;
}

// A file or folder named on the command line, there and readable now, so
// that a typing error is a usage error and not a failure at each connect.
std::string readable(const cli::Args& args, const char* name) {
    const std::string path = text_option(args, name);
    // An empty path means that the option is absent, and skips the check. Link::open later turns
    // such a path into the null pointer that libmosquitto takes for "none".
    if (!path.empty() && access(path.c_str(), R_OK) != 0)
        throw cli::UsageError{std::string("bad ") + name + " '" + path + "': " + strerror(errno)};
    return path;
}

std::string hostname() {
    // The buffer starts zeroed and gethostname may fill all but its last byte, so a name cut short
    // still ends in a NUL.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

std::string prefix_of(const cli::Args& args) {
    const std::string* given = args.value("--prefix");
    const std::string prefix = given ? *given : "tavoshm/" + hostname();
    // A prefix is no topic yet; the check is made on a real one under it. The publish check
    // refuses + and #, which are wildcards for subscriptions and may not stand in a topic that is
    // published to.
    const std::string status = prefix + "/status";
    // The longest topic under it, a system write's result, must be one too.
    const std::string longest = prefix + "/sys-write/" + std::to_string(INT_MIN) + "/result";
    // The test for empty comes first because front() needs a character. MQTT sets topics beginning
    // with $ apart: a subscription to # does not match them. The number in the longest topic is
    // INT_MIN, since its 11 characters are the most an int prints; "/sys-write/", the number and
    // "/result" add 29 bytes, so a prefix may have up to 65506. The same checks meet a prefix made
    // from the host name, hence the two wordings of the message.
    if (prefix.empty() || prefix.front() == '$' || mosquitto_pub_topic_check(status.c_str()) != MOSQ_ERR_SUCCESS ||
        longest.size() > 65535 ||
        mosquitto_validate_utf8(prefix.c_str(), static_cast<int>(prefix.size())) != MOSQ_ERR_SUCCESS)
        throw cli::UsageError{"bad " + std::string(given ? "--prefix" : "prefix from the host name") + " " +
                              escape::for_terminal(prefix) +
                              ": a topic of UTF-8 text without control characters, + or #, not beginning with $"};
    return prefix;
}

// Gives libmosquitto's own constants, because Link hands the value on as the protocol option and
// compares it with MQTT_PROTOCOL_V5 to choose reason codes, subscription options and packet sizes.
int protocol_of(const cli::Args& args) {
    const std::string version = text_option(args, "--protocol", "3.1.1");
    if (version == "3.1.1" || version == "311") return MQTT_PROTOCOL_V311;
    if (version == "5") return MQTT_PROTOCOL_V5;
    throw cli::UsageError{"bad --protocol '" + version + "': give 3.1.1 or 5"};
}

// The first line of the file, which only its owner should be able to read.
std::string password_from_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    // A failed open must be caught before fstat sees the descriptor; errno then belongs to
    // whichever call failed.
    if (fd < 0 || fstat(fd, &info) != 0)
        throw cli::UsageError{"bad --password-file '" + path + "': " + strerror(errno)};
    // The mode comes from the open descriptor, so it is that of the very file read below, even if
    // the path is replaced meanwhile. Loose permissions only bring a warning; the password is
    // still used.
    if (info.st_mode & (S_IRGRP | S_IROTH))
        bridge::say("warning: " + path + " may be read by others than its owner (chmod 600 it)");
    char buffer[4096];
    const ssize_t length = read(fd, buffer, sizeof buffer);
    close(fd);
    if (length < 0) throw cli::UsageError{"bad --password-file '" + path + "': " + strerror(errno)};
    // read() adds no NUL, so strnlen is bounded by the bytes that came. A NUL in the file ends the
    // password.
    std::string password(buffer, strnlen(buffer, static_cast<std::size_t>(length)));
    // A plain memset of a buffer that is not read again may be dropped by the optimizer;
    // explicit_bzero may not.
    explicit_bzero(buffer, sizeof buffer);
    // Without a newline find gives npos, the largest size, and min keeps the whole text. A file
    // holding "secret" with a CR LF ending is cut at index 7 to "secret" plus CR, and the next
    // line takes the CR off.
    password.resize(std::min(password.find('\n'), password.size()));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// Takes the password out of the environment whatever else is given, so
// that it lingers neither there nor in /proc/PID/environ.
std::optional<std::string> password_from_environment() {
    char* value = std::getenv(bridge::password_variable);
    // A variable that is set but empty is not the same as none: it gives an empty password, which
    // still counts as one and so needs --username.
    if (!value) return std::nullopt;
    std::string password = value;
    // getenv points into the environment block itself, so the copy has to be made before this
    // wipes it in place. unsetenv alone would drop only the entry, leaving the bytes in the memory
    // that /proc/PID/environ shows.
    explicit_bzero(value, password.size());
    unsetenv(bridge::password_variable);
    return password;
}

void take_credentials(const cli::Args& args, Settings& settings) {
    // Called even when --password-file is given, because the call also clears the variable.
    const std::optional<std::string> from_environment = password_from_environment();
    settings.username = mqtt_text_option(args, "--username");
    // The file wins over the environment when both are there. An empty first line still sets
    // has_password, so Link::open passes an empty password instead of none.
    if (const std::string* file = args.value("--password-file")) {
        settings.password = password_from_file(*file);
        settings.has_password = true;
    } else if (from_environment) {
        settings.password = *from_environment;
        settings.has_password = true;
    }
    // Link::open sets the password only together with a user name; without this check a password
    // given alone would be dropped without a word.
    if (settings.has_password && settings.username.empty())
        throw cli::UsageError{std::string("a password (--password-file or ") + bridge::password_variable +
                              ") needs --username"};
}

void take_tls(const cli::Args& args, Settings& settings) {
    settings.cafile = readable(args, "--cafile");
    settings.capath = readable(args, "--capath");
    settings.cert = readable(args, "--cert");
    settings.key = readable(args, "--key");
    // The two differ exactly when one of the pair is missing; both or neither pass.
    if (settings.cert.empty() != settings.key.empty()) throw cli::UsageError{"--cert and --key go together"};
    // Link::open looks at the certificate only when TLS is on, so one given without a CA would
    // otherwise be ignored and the connection made in the clear.
    if (!settings.cert.empty() && !settings.tls())
        throw cli::UsageError{"--cert needs --cafile or --capath, the CA that the broker's certificate chains to"};
}

// The field map, read first: a bad one stops the bridge with its line.
void take_map(const cli::Args& args, Settings& settings) {
    // An empty path afterwards means that there is no map; take_named tests for that.
    settings.map_path = fieldmap::load_chosen(args, settings.map);
}

// What needs the map, and Home Assistant's discovery prefix, a topic of its own.
void take_named(const cli::Args& args, Settings& settings) {
    settings.named_only = args.has("--named-only");
    settings.ha_remove = args.has("--ha-discovery-remove");
    // Removal implies discovery, so it goes through the same demands for a map and a usable
    // prefix.
    settings.ha_discovery = args.has("--ha-discovery") || settings.ha_remove;
    const std::string* ha_prefix = args.value("--ha-discovery");
    // The value of --ha-discovery is optional, and it is absent when only --ha-discovery-remove
    // was given. Both that and an empty value fall back to the default, so front() below is not
    // asked of an empty option value.
    settings.ha_prefix = ha_prefix && !ha_prefix->empty() ? *ha_prefix : bridge::default_ha_prefix;
    // A loop over the names lets the message say which option lacks its map.
    for (const char* option : {"--named-only", "--ha-discovery", "--ha-discovery-remove"})
        if (args.has(option) && settings.map_path.empty())
            throw cli::UsageError{std::string(option) +
                                  " needs a field map (--map FILE, $TAVOSHM_MAP or /etc/tavoshm/fields.csv)"};
    // Reads settings.prefix, so prefix_of must have run before; the x holds the place of a field's
    // ID.
    const std::string longest = settings.ha_prefix + "/number/" + settings.prefix + "/x/config";
    if (settings.ha_prefix.front() == '$' || mosquitto_pub_topic_check(longest.c_str()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(longest.c_str(), static_cast<int>(longest.size())) != MOSQ_ERR_SUCCESS)
        throw cli::UsageError{"bad --ha-discovery prefix " + escape::for_terminal(settings.ha_prefix) +
                              ": a topic of UTF-8 text without control characters, + or #, not beginning with $"};
    // Thins out the list that --fields or its default made, so that list must already be filled:
    // with both options a field stays only if it is listed and also named in the map.
    if (settings.named_only)
        std::erase_if(settings.fields, [&](const tavoshm::Field* field) { return !settings.map.by_offset(field->offset); });
}

// Turns the command line into checked settings, with a UsageError thrown at the first bad option.
// The order matters: the port's default asks whether take_tls turned TLS on, and take_named needs
// the map, the prefix and the field list.
Settings settings_of(const cli::Args& args) {
    Settings settings;
    take_map(args, settings);
    settings.host = host_option(args, settings.host);
    settings.client_id = mqtt_text_option(args, "--client-id");
    settings.qos = int_option(args, "--qos", settings.qos, 0, 2);
    // 65535 is the most that MQTT's two-byte keep-alive field can hold.
    settings.keepalive_s = int_option(args, "--keepalive", settings.keepalive_s, 5, 65535);
    settings.protocol = protocol_of(args);
    take_tls(args, settings);
    settings.port = int_option(args, "--port", settings.tls() ? 8883 : 1883, 1, 65535);
    settings.prefix = prefix_of(args);
    const std::string* fields = args.value("--fields");
    // The default goes through the same parser as --fields, as COUNT fields from offset 0 on.
    settings.fields = fields ? bridge::fields_of(*fields) : bridge::fields_of("0:" + std::to_string(tavoshm::field_count));
    settings.interval_ms = int_option(args, "--interval", settings.interval_ms, 1, 3600000);
    // 0 can't be asked for, as the range begins at 1, so it stands for an option that was not
    // given.
    settings.snapshot_s = int_option(args, "--snapshot", 0, 1, 86400);
    settings.refresh_s = int_option(args, "--refresh", settings.refresh_s, 1, 86400);
    // Link::fits holds the whole packet to this, topic and headers included, and not just the
    // payload.
    settings.max_packet = int_option(args, "--max-packet", bridge::default_max_packet, 128, bridge::largest_max_packet);
    settings.allow_writes = args.has("--allow-writes");
    take_named(args, settings);
    take_credentials(args, settings);   // last: after every other usage error
    return settings;
}

// The settings are complete before a Bridge is constructed, so a usage error stops the program
// with none made. The temporary Bridge lives until its run() returns.
int run(const cli::Args& args) { return bridge::Bridge(settings_of(args)).run(); }

// What --version prints: the bridge's, the library's and libmosquitto's.
std::string version() {
    // Filled in by the libmosquitto loaded at run time, which may be another release than the
    // headers this was built with. TAVOSHM_TOOL_VERSION must be a string literal, since it is
    // joined to the literals beside it.
    int major, minor, revision;
    mosquitto_lib_version(&major, &minor, &revision);
    return std::string("tavoshm-mqtt " TAVOSHM_TOOL_VERSION "\nlibtavoshm ") + version_read() + "\nlibmosquitto " +
           std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
}

// A named string and not a temporary, because the option table below keeps only its c_str(). It
// must stay above command, as objects of one file are initialized in the order they are defined.
const std::string max_packet_help = "send no message larger than this (default " +
                                    std::to_string(bridge::default_max_packet) +
                                    "; with MQTT 5 also none larger than the broker announces)";

// `text` in lines of up to about `width` bytes, broken at spaces.
std::string wrapped(const std::string& text, std::size_t width) {
    // Grows by exactly the characters of text, since a break replaces a space and inserts nothing.
    // Example with width 5: "aa bb cc" keeps "aa bb" together, as 5 is not over 5; "cc" would end
    // at 8, so the space before it becomes a newline.
    std::string lines;
    std::size_t line_start = 0;
    for (std::size_t word = 0; word < text.size();) {
        const std::size_t end = std::min(text.find(' ', word), text.size());
        // The length leaves out the space after the word. The second condition keeps a word longer
        // than width from being broken off an empty line: it gets a line to itself, and back() is
        // never called on an empty string.
        if (end - line_start > width && word > line_start) {
            lines.back() = '\n';
            line_start = word;
        }
        // The count takes the space after the word along, which a later break may overwrite; for
        // the last word substr stops at the end of the text.
        lines += text.substr(word, end - word + 1);
        word = end + 1;
    }
    return lines;
}

// What --help (and so the man page) says after the options.
const std::string description =
    "Publishes the fields of /shm_tavo to an MQTT broker: PREFIX/field/OFFSET carries the library's\n"
    "value text, retained, once after each connect and then whenever it changes. PREFIX/status is\n"
    "online; no-region while the region isn't there with its full size (the bridge waits, looking\n"
    "with stat, and creates nothing); stale when the region was replaced or truncated since the\n"
    "bridge attached, after which the bridge exits 1 for its supervisor to start it again; and\n"
    "offline when the bridge stops or its link dies (the broker's last will). Reconnects with a\n"
    "growing delay; stops on SIGINT, SIGTERM or SIGHUP. A poll that comes late (the bridge was\n"
    "stopped or starved) is not made up for: the next one comes an interval later.\n"
    "\n"
    "With --allow-writes, a message on PREFIX/write/OFFSET (the banks) or PREFIX/sys-write/OFFSET\n"
    "(2048 or 2116) is a write text; its status (0 done, 1 refused, 2 no region, or an error text)\n"
    "goes to that topic plus /result. An empty payload never writes. Without it nothing is\n"
    "subscribed. A retained message never writes with MQTT 5 (--protocol 5), whenever it was\n"
    "sent. With MQTT 3.1.1 a retained message is refused when the broker hands it over as stored,\n"
    "at each (re)subscribe; one sent while the bridge is connected comes without its retain flag\n"
    "(the protocol clears it) and writes once.\n"
    "\n"
    "With a field map (--map FILE, else $TAVOSHM_MAP, else /etc/tavoshm/fields.csv; 'tavoshm map\n"
    "--help' tells the format), a named field's topic is PREFIX/field/NAME, with the same payload;\n"
    "--named-only leaves the others out. Writes then reach only fields the map marks writable: by\n"
    "offset as above, or on PREFIX/write/NAME as a value that 'tavoshm set' takes (scaled; a text\n"
    "without NUL, not empty). A bad map stops the bridge at start with its FILE:LINE line and exit\n"
    "status 2.\n"
    "\n"
    "--ha-discovery publishes, retained after each connect, a Home Assistant sensor config for each\n"
    "named numeric field (PREFIX/sensor/NODE/ID/config: NODE the bridge's prefix with _ for every\n"
    "character but letters, digits, _ and -; ID the name with _ for each dot, or with - where two\n"
    "names would share one). Its value is scaled by a value_template; it is available while the\n"
    "status is online; its state_class is measurement, total_increasing for energy; its\n"
    "device_class follows the unit:\n" + wrapped(bridge::device_class_units() + ".", 94) + "\n"
    "With --allow-writes a writable field also gets a number config. At each connect the bridge\n"
    "clears the retained configs under its NODE that it does not publish (fields the map no longer\n"
    "names). --ha-discovery-remove clears the configs of the map's fields and stops once the broker\n"
    "has acknowledged them (QoS 1 at least); it publishes nothing else (no status, no last will),\n"
    "so it may run beside the bridge (with a client id of its own).\n"
    "\n"
    "With the map's heartbeats (stale_after) PREFIX/status is also stale while one stands still\n"
    "(writes are then refused, the result says why) and online again once all move; a region never\n"
    "seen to move never shows online. Each field with low or high has PREFIX/alarm/NAME, retained:\n"
    "high, low or ok, published when it changes (clearing back past the hysteresis), and with\n"
    "--ha-discovery a binary_sensor (device_class problem). A field with a deadband goes out only\n"
    "when it moved by more than it (displayed units) since it last went out, or when it changed\n"
    "and went out --refresh seconds ago or longer.\n"
    "\n"
    "TLS is on with --cafile or --capath; the broker's certificate and host name are always checked.\n"
    "No password is ever taken from the command line. Exits 1 when the broker refuses the login or\n"
    "the region went stale, 2 for a bad command line.";

// The table that parsing and --help share. A null second entry marks an option without a value,
// which the code above asks for with has(); brackets mark an optional value. Defaults quoted in
// the help, such as the ports, the prefix and the protocol, are mostly plain text here and must be
// changed along with settings_of and its helpers. The description's c_str() is kept too, so that
// string must stay defined above.
const cli::Command command{
    "tavoshm-mqtt",
    {},
    0,
    {{"--host", "HOST", "the broker (default localhost)"},
     {"--port", "PORT", "its port (default 1883, 8883 with TLS)"},
     {"--prefix", "PREFIX", "topic prefix (default tavoshm/HOSTNAME)"},
     {"--fields", "OFFSET[:COUNT],...", "publish only these fields: COUNT (default 1) from the one at OFFSET"},
     {"--interval", "MS", "how often to look at the region, in milliseconds (default 100)"},
     {"--snapshot", "SECONDS", "also publish one JSON object of all published values this often"},
     {"--refresh", "SECONDS", "a field that its map deadband holds back goes out at least this often (default 60)"},
     {"--max-packet", "BYTES", max_packet_help.c_str()},
     {"--allow-writes", nullptr, "take writes from PREFIX/write/OFFSET and PREFIX/sys-write/OFFSET"},
     fieldmap::map_option,
     {"--named-only", nullptr, "with a map, publish only the fields it names"},
     {"--ha-discovery", "[PREFIX]", "with a map, publish Home Assistant discovery configs under PREFIX (homeassistant)"},
     {"--ha-discovery-remove", nullptr, "clear those configs (removing the entities), then stop"},
     {"--qos", "QOS", "0, 1 or 2 for every message and subscription (default 0)"},
     {"--client-id", "ID", "the MQTT client id (default: one made up by libmosquitto)"},
     {"--keepalive", "SECONDS", "MQTT keepalive, 5 to 65535 (default 60)"},
     {"--protocol", "VERSION", "MQTT 3.1.1 or 5 (default 3.1.1)"},
     {"--username", "NAME", "log in as NAME; the password comes from --password-file or $TAVOSHM_MQTT_PASSWORD"},
     {"--password-file", "FILE", "the password: the first line of FILE"},
     {"--cafile", "FILE", "TLS, trusting the CA certificates in FILE (PEM)"},
     {"--capath", "DIR", "TLS, trusting the CA certificates in DIR (hashed, as c_rehash makes it)"},
     {"--cert", "FILE", "this client's certificate (PEM), with --key"},
     {"--key", "FILE", "its private key (PEM, without a passphrase)"}},
    description.c_str(),
    run,
};

}  // namespace

// version() is called at every start, whether or not --version was given, as its text is an
// argument here. The work itself is reached through command, which carries run.
int main(int argc, char** argv) { return cli::run_tool(command, version(), argc, argv); }
