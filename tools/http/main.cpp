// tavoshm-http: the "/shm_tavo" region on the web. A page with a live table
// and plots, the values as JSON and as Server-Sent Events, and Prometheus'
// /metrics, all read through libtavoshm's exports by one poller; writes only
// when allowed, and then only with credentials. The command line is args.h's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "args.h"
#include "map_choice.h"
#include "stop_signals.h"
#include "server.h"
#include "http_settings.h"
#include "tavoshm.h"

namespace {

using http::Settings;

// Turns the command line into one checked Settings, then serves until a stop signal comes. main
// passes the tool table to cli::run_tool, and the table names run as the function to call.
// settings_of lets each take_ function fill its share of the Settings or throw cli::UsageError, so
// a bad option ends the start before a socket is opened. check_writes_channel weighs the listening
// address, the write switch and the certificate together, and so has to come after the functions
// that set them. run then blocks the signals, starts the server, waits, stops it and picks the
// exit status.
constexpr std::size_t largest_file = 16 << 20;

// A whole file, or a usage error naming the option it came from.
std::string file_text(const std::string& path, const char* option) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const std::string why = fd < 0 ? std::strerror(errno) : "not a file";
        if (fd >= 0) close(fd);
        throw cli::UsageError{std::string("bad ") + option + " '" + path + "': " + why};
    }
    std::string text;
    char buffer[16384];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= largest_file) text.append(buffer, got);
    close(fd);
    // The loop ends once the text is past the limit, so at most one buffer (16384 bytes) more than
    // 16 MiB is ever held. A file of exactly 16 MiB is accepted: the next read returns 0.
    if (got < 0 || text.size() > largest_file)
        throw cli::UsageError{std::string("bad ") + option + " '" + path + "': " +
                              (got < 0 ? std::strerror(errno) : "larger than 16 MiB")};
    return text;
}

// ADDR:PORT: an IPv4 address, [an IPv6 address] or localhost, then a port
// (0: one the system chooses, told at start).
void take_listen(const std::string& text, Settings& settings) {
    // The last colon, because an IPv6 address holds colons itself: "[::1]:8573" splits into
    // "[::1]" and "8573".
    const std::size_t colon = text.rfind(':');
    const auto bad = [&](const std::string& why) {
        return cli::UsageError{"bad --listen '" + text + "': " + why};
    };
    if (colon == std::string::npos || colon == 0) throw bad("give ADDR:PORT, e.g. 127.0.0.1:8573 or [::1]:8573");
    std::string host = text.substr(0, colon);
    const int port = cli::integer(text.substr(colon + 1), "--listen PORT", 0, 65535);
    // Clears the whole storage, so that members not set below, such as an IPv6 scope or flow
    // label, are zero when the address is bound.
    settings.address = {};
    // Replaced by the IPv4 loopback address without a name lookup, so "localhost" does not listen
    // on ::1.
    if (host == "localhost") host = "127.0.0.1";
    // Brackets are what selects IPv6. "::1:8573" has host "::1" without them, goes to the IPv4
    // branch and is refused there; so is "[]", being too short for this test.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&settings.address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1)
            throw bad("no IPv6 address between the brackets");
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&settings.address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
            throw bad("give an IPv4 address, [an IPv6 address] or localhost before the port");
    }
    // Kept as typed, for messages. run() relies on the colon checked above when it swaps in the
    // real port.
    settings.address_text = text;
}

// NAME[,NAME...]: host names (or addresses) a client may give in Host.
void take_allowed_hosts(const std::string& text, Settings& settings) {
    // With <= an empty last item is still looked at: for "a," begin becomes 2, equal to the size,
    // and the empty name is refused. For "a" begin also becomes 2, past the size of 1, and the
    // loop ends.
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t end = std::min(text.find(',', begin), text.size());
        std::string name = text.substr(begin, end - begin);
        begin = end + 1;
        // The server strips the brackets from a Host header before it compares, so "[::1]" has to
        // be stored as "::1" to match.
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        const bool fits = !name.empty() && name.size() <= 253 &&
                          name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:") ==
                              std::string::npos;
        if (!fits) throw cli::UsageError{"bad --allowed-hosts '" + text + "': give host names or addresses, comma-separated"};
        // host_allowed compares exactly, against a Host already in lower case; a capital left here
        // would keep the name from matching.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        settings.allowed_hosts.push_back(name);
    }
}

void take_map(const cli::Args& args, Settings& settings) {
    // The path also serves as the sign that a map is in use: run() and the server test it for
    // being empty rather than look into the map.
    settings.map_path = fieldmap::load_chosen(args, settings.map);
}

void take_writes(const cli::Args& args, Settings& settings) {
    settings.allow_writes = args.has("--allow-writes");
    const std::string* users = args.value("--users");
    // Each option without the other is an error, so past these checks allow_writes means that a
    // users file was named, and it must also load.
    if (settings.allow_writes && !users)
        throw cli::UsageError{"--allow-writes needs --users FILE: writes always ask for credentials"};
    if (!users) return;
    if (!settings.allow_writes) throw cli::UsageError{"--users is for writes, which need --allow-writes"};
    std::string error;
    if (!settings.users.load(*users, error)) throw cli::UsageError{"bad --users: " + error};
    struct stat info;
    // Only a warning, and a failed stat is passed over: the file has been loaded by now. The bit
    // tested is read permission for others, so mode 644 warns and 640 does not.
    if (stat(users->c_str(), &info) == 0 && (info.st_mode & S_IROTH))
        http::say("warning: " + *users + " may be read by every user (chmod 640 it)");
}

void take_tls(const cli::Args& args, Settings& settings) {
    const std::string* cert = args.value("--cert");
    const std::string* key = args.value("--key");
    // Each ! turns a pointer into whether the option is absent, so the two differ exactly when one
    // of them is given alone.
    if (!cert != !key) throw cli::UsageError{"--cert and --key go together"};
    // With neither option both texts stay empty, which check_writes_channel and the server take to
    // mean plain HTTP.
    if (!cert) return;
    // The PEM texts are only read here, not parsed; they go to libmicrohttpd when the server
    // starts.
    settings.cert = file_text(*cert, "--cert");
    settings.key = file_text(*key, "--key");
    struct stat info;
    if (stat(key->c_str(), &info) == 0 && (info.st_mode & S_IROTH))
        http::say("warning: " + *key + " may be read by every user (chmod 600 it)");
}

// Whether this is the executable of the build tree, not an installed one.
bool in_build_tree() {
    char path[4096];
    // readlink writes no final NUL, so the string below is built from the returned size. If the
    // link can't be read, the program counts as installed.
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) return false;
    const std::string exe(path, static_cast<std::size_t>(size));
    // Compares the folder alone: "/b/tavoshm-http" gives "/b". The match is exact, so the build's
    // definition must have no slash at its end.
    return exe.substr(0, exe.rfind('/')) == TAVOSHM_HTTP_BUILD_DIR;
}

void take_page(const cli::Args& args, Settings& settings) {
    const std::string* folder = args.value("--static");
    // --static comes first, then the source tree's page for a program run from the build tree,
    // then the installed page. The executable's path is looked up only when --static is absent.
    const std::string dir = folder ? *folder : in_build_tree() ? TAVOSHM_HTTP_SOURCE_PAGE_DIR : TAVOSHM_HTTP_PAGE_DIR;
    // These three files are required: file_text throws for one it can't read, and the server does
    // not start. Only the chart script below has a fallback.
    settings.index_html = file_text(dir + "/index.html", "--static");
    settings.page_js = file_text(dir + "/page.js", "--static");
    settings.page_css = file_text(dir + "/page.css", "--static");
    const std::string* chart = args.value("--chartjs");
    settings.chart_js_path = chart ? *chart : "/usr/share/javascript/chart.js/Chart.min.js";
    try {
        settings.chart_js = file_text(settings.chart_js_path, "--chartjs");
    } catch (const cli::UsageError& error) {
        // A path the user gave has to work, so its error goes on up; only the default path may be
        // missing.
        if (chart) throw;
        http::say("warning: no Chart.js at " + settings.chart_js_path +
                  " (Debian: libjs-chart.js): the page shows its table without plots");
        // A lone comment is still a valid script, so /chart.js goes on answering and the page's
        // request for it does not fail.
        settings.chart_js = "/* no Chart.js */\n";
    }
}

bool is_loopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof v4);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    // Whatever is not IPv4 is read as IPv6, which holds because take_listen sets one of these two
    // families.
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127);
}

// Passwords cross the network only inside TLS, unless the operator says the
// network is theirs.
void check_writes_channel(const cli::Args& args, const Settings& settings) {
    if (!settings.allow_writes || !settings.cert.empty() || is_loopback(settings.address)) return;
    if (args.has("--trusted-network")) return;
    throw cli::UsageError{"--allow-writes on " + settings.address_text +
                          " would take passwords in the clear: give --cert and --key (or --trusted-network)"};
}

Settings settings_of(const cli::Args& args) {
    Settings settings;
    // The default text goes through the same parser, because Settings starts with an all-zero
    // address: without this call there would be no family or port to bind.
    take_listen(args.value("--listen") ? *args.value("--listen") : settings.address_text, settings);
    if (const std::string* hosts = args.value("--allowed-hosts")) take_allowed_hosts(*hosts, settings);
    // An option left out keeps the default from Settings. The bounds in these calls are repeated
    // in the help texts of the tool table below, such as 604800 for 7 * 24 * 3600, so change both
    // together.
    if (const std::string* interval = args.value("--interval"))
        settings.interval_ms = cli::integer(*interval, "--interval", 10, 3600000);
    if (const std::string* memory = args.value("--history-memory"))
        settings.history_mib = cli::integer(*memory, "--history-memory", 0, 1024);
    if (const std::string* window = args.value("--history"))
        settings.history_s = cli::integer(*window, "--history", 1, 7 * 24 * 3600);
    if (const std::string* clients = args.value("--max-clients"))
        settings.max_clients = cli::integer(*clients, "--max-clients", 1, 1000);
    take_map(args, settings);
    take_writes(args, settings);
    take_tls(args, settings);
    check_writes_channel(args, settings);
    take_page(args, settings);
    return settings;
}

int run(const cli::Args& args) {
    const Settings settings = settings_of(args);
    // Blocked before any thread starts, so that every thread leaves them to
    // the wait below.
    const sigset_t stop_signals = cli::block_stop_signals();
    // Writing to a socket whose client has gone raises SIGPIPE, which would end the process by
    // default; ignored, the write just fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    http::Server server(settings);
    // start() has already said why it failed, so only the exit status is left to give.
    if (!server.start()) return cli::exit_failed;
    std::string where = settings.address_text.substr(0, settings.address_text.rfind(':') + 1) +
                        std::to_string(server.port());
    http::say("serving " + std::to_string(tavoshm::field_count) + " fields of /shm_tavo every " +
              std::to_string(settings.interval_ms) + " ms on " + (settings.cert.empty() ? "http://" : "https://") +
              where + "/" + (settings.map_path.empty() ? "" : " with the map " + settings.map_path) +
              (settings.allow_writes ? "; writes allowed with credentials" : "; writes off"));
    int signal_number = 0;
    // Takes a blocked signal in ordinary code instead of a handler, so the stop that follows may
    // lock mutexes and join threads, which a signal handler must not do.
    sigwait(&stop_signals, &signal_number);
    server.stop();
    http::say("stopped");
    // Asked after the stop. A region that was removed or replaced ends in the failure status,
    // which tells whoever started the server that a new process is needed.
    return server.stale() ? cli::exit_failed : cli::exit_ok;
}

// Option names must match the strings that the functions above look up, and a nullptr in place of
// a value's name goes with the switches read by has(). TAVOSHM_HTTP_TEXT works in two steps so
// that its argument is expanded before it is quoted, giving "64" and not the macro's name. Other
// limits in the long text, such as 32 KiB of header or 256 connections, are typed by hand and must
// follow the constants in server.cpp.
const cli::Command tool{
    "tavoshm-http",
    {},
    0,
    {{"--listen", "ADDR:PORT", "where to listen (default 127.0.0.1:8573; [::1]:PORT for IPv6, [::]:PORT every address of both, port 0 any free one)"},
     {"--allowed-hosts", "NAME,...", "names (or addresses) besides the listening address a request may give in Host"},
     fieldmap::map_option,
     {"--interval", "MS", "how often to read the region, in milliseconds (10 to 3600000, default 500)"},
     {"--max-clients", "N", "event streams open at once (1 to 1000, default " TAVOSHM_HTTP_TEXT(TAVOSHM_HTTP_MAX_CLIENTS) ")"},
     {"--history-memory", "MIB", "memory for the history of the numeric fields, in MiB (0 to 1024, default 8; 0: none)"},
     {"--history", "S", "how far back the history goes, in seconds (1 to 604800, default 3600)"},
     {"--allow-writes", nullptr, "serve POST /api/write, for the users of --users"},
     {"--users", "FILE", "who may write: lines user:bcrypt-hash, as htpasswd -B writes them"},
     {"--trusted-network", nullptr, "allow writes over plain HTTP on a listening address other than loopback"},
     {"--cert", "FILE", "serve HTTPS with this PEM certificate (chain), with --key"},
     {"--key", "FILE", "the certificate's PEM private key"},
     {"--static", "DIR", "the page's files (index.html, page.js, page.css; default " TAVOSHM_HTTP_PAGE_DIR
      ", the source tree's from the build tree)"},
     {"--chartjs", "FILE", "Chart.js 2 or 3 for the plots (default /usr/share/javascript/chart.js/Chart.min.js)"}},
    "Serves the /shm_tavo region over HTTP: a page with a live table of every field and plots of\n"
    "the fields clicked, the values as JSON and as Server-Sent Events, and Prometheus metrics. One\n"
    "thread reads every field through libtavoshm at the interval, in as few calls as the texts\n"
    "allow; requests are answered from what it read last. While the region can't be attached the\n"
    "server runs on, says so once and tries again at the interval, creating nothing. When the\n"
    "object it attached is removed, replaced (a publisher restarted) or cut, it stops with exit\n"
    "status 1: the library stays on its first mapping, so only a new process sees the new region.\n"
    "\n"
    "Routes: / the page; /api/fields the layout and the map as JSON (with an ETag: a reload gets\n"
    "304); /api/values every value as JSON; /api/read?offset=OFFSET|NAME&count=N the library's\n"
    "answer text as JSON; /api/events the values as Server-Sent\n"
    "Events (event \"values\": {\"values\": {OFFSET: TEXT}, \"scaled\": {OFFSET: TEXT}}, first all, then\n"
    "what changed; event \"status\": {\"up\": BOOL}; with the map's heartbeats and limits, event\n"
    "\"liveness\": {\"live\": BOOL} and \"alarm\": {\"offset\", \"name\", \"alarm\": \"ok|low|high\"} at each\n"
    "change); /metrics the text exposition format, as\n"
    "'tavoshm metrics FILE' writes it, with tavoshm_poll_duration_seconds, tavoshm_polls_total,\n"
    "tavoshm_late_polls_total and tavoshm_event_clients beside; /api/history?field=OFFSET|NAME\n"
    "[&field=...][&since=T][&format=csv] the history of numeric fields (below).\n"
    "\n"
    "History: each numeric field's value at start and then every change a poll finds, with its\n"
    "time (the wall clock in UTC, carried on by the monotonic clock), in --history-memory MiB and\n"
    "for --history seconds; when either is spent the oldest samples go first. /api/history\n"
    "answers {\"complete_from\": MS, \"from\": MS, \"until\": MS, \"fields\": [{\"offset\", \"name\",\n"
    "\"unit\", \"times\": [MS...], \"values\": [TEXT...], \"scaled\": [TEXT...]}]} (MS: Unix\n"
    "milliseconds; the first sample is the value at \"from\"), or CSV with format=csv: time (ISO\n"
    "8601, UTC), offset, name, value, scaled, unit. since=T: Unix seconds, -S seconds before now,\n"
    "or YYYY-MM-DDTHH:MM:SS[.fff]Z; before complete_from (or left out) it means complete_from.\n"
    "Events of \"values\" carry the poll's \"time\" (MS) too.\n"
    "\n"
    "Safe by default: read-only, on loopback. Anyone who reaches the port may read; --listen\n"
    "0.0.0.0:8573 or [::]:8573 (IPv4 too) opens it to the network. Every route answers only requests\n"
    "whose Host names the server: localhost, a loopback address, the address the client connected\n"
    "to, or a name of --allowed-hosts (as a proxy in front or a DNS name gives it); any other gets\n"
    "421, so that a page of another site can't read the region through a name it points at this\n"
    "machine. With --allow-writes and --users, POST /api/write takes application/json (a\n"
    "charset=utf-8 or other parameter allowed) {\"offset\": OFFSET, \"text\": \"ITEMS\"} (a bank through\n"
    "shm_write, a group of the system block through shm_sys_write) or, with a map, {\"name\": NAME,\n"
    "\"value\": \"VALUE\"} for a field marked writable, with HTTP basic credentials (over TLS, with\n"
    "--cert, unless it listens on loopback or --trusted-network says the network is safe), and\n"
    "answers the writer's status {\"status\": N}: 200 for 0, 422 for 1 (refused), 503 for 2 (no\n"
    "region); 401 without or with wrong credentials; 400 for a bad body (no UTF-8, not one flat\n"
    "object, a member twice, a NUL) or a mix of members other than those two, 409 for a named text\n"
    "that needs a text before it written back and can't have it. Without --allow-writes there is no\n"
    "write route (404). Credentials that verified are remembered for 5 minutes, as a digest keyed\n"
    "with a secret drawn at start and kept in memory only, and their writes skip the bcrypt check;\n"
    "other checks wait their turn, one at a time, at most 32 waiting (8 from one address; 503 with\n"
    "Retry-After when full), and the 401 of a wrong password is held back 0.25 s, twice as long for\n"
    "each further failure from that address within a minute, up to 8 s: a flood of wrong passwords\n"
    "slows the guesser, never the operator's writes. Requests are bounded: 32 KiB of header, in\n"
    "whole within 10 s, 128 KiB of body, 15 s of silence, 256 connections (128 from one address: at\n"
    "either limit a new connection shuts the one that has waited longest for its request's header,\n"
    "so that a crowd of slow ones can't keep scrapes out); an event stream that falls 1 MiB behind\n"
    "is cut.",
    run,
};

std::string version() {
    // MHD_get_version reports the libmicrohttpd loaded at run time, which can differ from the one
    // whose headers were compiled in.
    return std::string("tavoshm-http " TAVOSHM_TOOL_VERSION "\nlibtavoshm ") + version_read() + "\nlibmicrohttpd " +
           MHD_get_version();
}

}  // namespace

// The version text is built at each start, before the arguments are looked at. Nothing here
// catches cli::UsageError, so those thrown under run() are left to run_tool.
int main(int argc, char** argv) { return cli::run_tool(tool, version(), argc, argv); }
