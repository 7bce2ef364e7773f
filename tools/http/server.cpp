// The routes (server.h).
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "args.h"
#include "escape.h"
#include "history_answer.h"
#include "json_body.h"
#include "tavoshm.h"
#include "transfer.h"
#include "writes.h"

namespace http {
namespace {

// The largest write body taken: a bank's 256 items of the longest real text.
constexpr std::size_t largest_body = 128 * 1024;
// A request's header, and what the connection keeps besides, must fit here.
constexpr std::size_t connection_memory = 32 * 1024;
// A connection quiet this long is closed: a slow header, a client that
// takes no bytes.
constexpr unsigned connection_timeout_s = 15;
constexpr unsigned largest_connections = 256;
constexpr unsigned largest_connections_per_address = 128;
constexpr unsigned spare_connections = 64;
constexpr unsigned threads = 2;
// A request header must be in whole this long after the connection opened
// or its last answer went out.
constexpr double header_deadline_s = 10;

constexpr char json_type[] = "application/json";
constexpr char html[] = "text/html; charset=utf-8";
constexpr char script[] = "text/javascript; charset=utf-8";
constexpr char css[] = "text/css; charset=utf-8";

const char* security_headers[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    // The page's own files only; Chart.js sets styles from its script.
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
};

// Queues a response with the headers every answer carries.
MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response, const char* type,
                 const char* cache_control, const char* extra_name = nullptr, const char* extra_value = nullptr) {
    if (!response) return MHD_NO;
    if (type) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache_control);
    for (const auto& header : security_headers) MHD_add_response_header(response, header[0], header[1]);
    if (extra_name) MHD_add_response_header(response, extra_name, extra_value);
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result send(MHD_Connection* connection, unsigned status, const std::string& body, const char* type,
                const char* extra_name = nullptr, const char* extra_value = nullptr) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    return queue(connection, status, response, type, "no-cache", extra_name, extra_value);
}

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// A body made anew for each request (the metrics, a history), compressed
// quickly where the client accepts gzip.
MHD_Result send_compressible(MHD_Connection* connection, const std::string& body, const char* type,
                             const char* extra_name = nullptr, const char* extra_value = nullptr) {
    std::string gzipped;
    if (body.size() >= smallest_compressed && accepts_gzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING)))
        gzipped = gzip(body, 1);
    const std::string& sent = gzipped.empty() ? body : gzipped;
    MHD_Response* response =
        MHD_create_response_from_buffer(sent.size(), const_cast<char*>(sent.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (!gzipped.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return queue(connection, 200, response, type, "no-cache", extra_name, extra_value);
}

// A body fixed for the life of the process: 304 when the client holds the
// form it would get, else that form (gzip where accepted).
MHD_Result send_cached(MHD_Connection* connection, const Cached& cached) {
    const bool zipped = !cached.gzipped.empty() && accepts_gzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    const std::string& etag = zipped ? cached.gzip_etag : cached.etag;
    const std::string& body = zipped ? cached.gzipped : cached.body;
    const bool held = names_etag(header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH), etag);
    MHD_Response* response = held ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                                  : MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                                    MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    if (!cached.gzipped.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (zipped && !held) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    return queue(connection, held ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response, held ? nullptr : cached.type,
                 cached.cache_control);
}

MHD_Result send_error(MHD_Connection* connection, unsigned status, const std::string& message,
                      const char* extra_name = nullptr, const char* extra_value = nullptr) {
    return send(connection, status, "{\"error\": " + escape::json_string(message) + "}\n", json_type, extra_name,
                extra_value);
}

// Whether a Content-Type is application/json (any case), with or without
// parameters (charset=utf-8).
bool is_json_type(std::string_view type) {
    std::string_view media = type.substr(0, type.find(';'));
    while (media.ends_with(' ') || media.ends_with('\t')) media.remove_suffix(1);
    return media.size() == sizeof json_type - 1 && strncasecmp(media.data(), json_type, media.size()) == 0;
}

MHD_Result refuse_credentials(MHD_Connection* connection) {
    return send_error(connection, 401, "credentials needed", MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                      "Basic realm=\"tavoshm-http writes\", charset=\"UTF-8\"");
}

const char* kind_name(const tavoshm::Field& field) { return tavoshm::name_of(field.kind); }


// The write group a field belongs to, for the page: "bank", "system" or null.
const char* group_of(const tavoshm::Field& field) {
    if (tavoshm::in_banks(field.offset)) return "\"bank\"";
    return tavoshm::in_writable_group(field.offset) ? "\"system\"" : "null";
}

// The client's address as text, an IPv4 one mapped into IPv6 as IPv4.
std::string address_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "";
    if (!info || !info->client_addr) return text;
    if (info->client_addr->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, info->client_addr, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (info->client_addr->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, info->client_addr, sizeof v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

// The binary form of an IP address text (an IPv4 one mapped into IPv6 as
// its IPv4 form), or "" for none.
std::string address_bytes(const std::string& text) {
    in6_addr v6;
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(reinterpret_cast<const char*>(&v6.s6_addr[12]), 4);
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
}

// The address a connection came in on, as address_bytes gives it.
std::string local_address(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    sockaddr_storage local;
    socklen_t size = sizeof local;
    if (!info || getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (local.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
    else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text);
    return address_bytes(text);
}

// The host of a Host header ("name", "name:port", "[v6]", "[v6]:port") in
// lower case, without a final dot; "" when it is none of those.
std::string host_name(std::string_view host) {
    std::string_view name = host, port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return "";
        name = host.substr(1, close - 1);
        port = host.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) return "";
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty() && (port.size() == 1 || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return "";
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with('.')) lower.pop_back();
    return lower;
}

std::string argument(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return value ? value : "";
}

}  // namespace

// What one request gathers between the handler's calls.
struct Server::Request {
    enum class Verdict { none, passed, failed, busy };
    std::string body;
    std::string user;         // a write's, once its credentials are checked
    bool too_large = false;
    bool refused = false;     // answered from the header alone
    bool checking = false;    // suspended until the credentials' verdict
    Verdict verdict = Verdict::none;
};

// Whether a request's Host names this server: a page of another site that
// had its name point here (DNS rebinding) reads nothing. A request without
// Host (HTTP/1.0; no browser sends one) is taken.
bool Server::host_allowed(MHD_Connection* connection) const {
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (!host) return true;
    const std::string name = host_name(host);
    if (name.empty()) return false;
    if (name == "localhost" || std::find(settings_.allowed_hosts.begin(), settings_.allowed_hosts.end(), name) !=
                                   settings_.allowed_hosts.end())
        return true;
    const std::string bytes = address_bytes(name);
    if (bytes.empty()) return false;
    const bool loopback = bytes.size() == 4 ? bytes[0] == 127 : bytes == std::string(15, '\0') + '\1';
    return loopback || bytes == local_address(connection);
}

// The page's files change only with the package: a client keeps them a
// while without asking; the page itself it checks at every load.
constexpr char page_lifetime[] = "max-age=600";

Server::Server(const Settings& settings)
    : settings_(settings), credentials_(settings.users), feed_(settings, library_),
      layout_(make_cached(layout_json(), json_type, "no-cache")) {
    files_.emplace("/", make_cached(settings.index_html, html, "no-cache"));
    files_.emplace("/index.html", files_.at("/"));
    files_.emplace("/page.js", make_cached(settings.page_js, script, page_lifetime));
    files_.emplace("/page.css", make_cached(settings.page_css, css, page_lifetime));
    files_.emplace("/chart.js", make_cached(settings.chart_js, script, page_lifetime));
}

Server::~Server() { stop(); }

bool Server::start() {
    const bool tls = !settings_.cert.empty();
    if (tls && !MHD_is_feature_supported(MHD_FEATURE_TLS)) {
        say("this libmicrohttpd has no TLS: --cert and --key can't be served");
        return false;
    }
    const int listener = listen_socket();
    if (listener < 0) return false;
    feed_.start();
    credentials_.start();
    // Suspended streams and a quiet stop need the daemon's own wake-up channel (ITC).
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ITC;
    if (settings_.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    if (tls) flags |= MHD_USE_TLS;
    const auto logger = +[](void*, const char* format, va_list arguments) {
        char line[512];
        std::vsnprintf(line, sizeof line, format, arguments);
        std::string text = line;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // A client that goes away mid-answer (a page closed, a stream left)
        // is no event of the server's.
        for (const char* gone : {"no longer available", "reset by peer", "closed by remote peer", "Broken pipe",
                                 "Failed to send data in request for",
                                 "detected connection closure"})
            if (text.find(gone) != std::string::npos) return;
        say("libmicrohttpd: " + escape::for_terminal(text));
    };
    // MHD_start_daemon takes its options as variadic pairs; TLS adds two.
    const char* key = tls ? settings_.key.c_str() : nullptr;
    const char* cert = tls ? settings_.cert.c_str() : nullptr;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Server::handle, this,
        MHD_OPTION_EXTERNAL_LOGGER, logger, nullptr,
        MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_THREAD_POOL_SIZE, threads,
        // Ours are the limits that count (make_room); libmicrohttpd's leave
        // room for those shed and not yet closed.
        MHD_OPTION_CONNECTION_LIMIT, largest_connections + spare_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, connection_timeout_s,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
        MHD_OPTION_NOTIFY_COMPLETED, &Server::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Server::notify, this,
        tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, key,
        MHD_OPTION_HTTPS_MEM_CERT, cert,
        MHD_OPTION_END);
    if (!daemon_) {
        say("can't serve on " + settings_.address_text + " (the line above may say why)");
        close(listener);
        credentials_.stop();
        feed_.stop();
        return false;
    }
    sweeper_ = std::thread([this] { cut_slow_headers(); });
    return true;
}

// Shuts a connection's socket: libmicrohttpd then sees it end and closes it
// in its own thread. A connection is in connections_ only until
// libmicrohttpd says it closed, under the same lock, so its socket is still
// its own here.
void Server::shut(MHD_Connection* connection, Open& open) {
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        shutdown(info->connect_fd, SHUT_RDWR);
    open.cut = true;
    open.heading_since_s = -1;
}

// Once a second, shuts each connection whose header is late.
void Server::cut_slow_headers() {
    std::unique_lock lock(sweeper_mutex_);
    while (!stopping_) {
        sweeper_signal_.wait_for(lock, std::chrono::seconds(1));
        std::lock_guard guard(connections_mutex_);
        const double now = now_s();
        for (auto& [connection, open] : connections_)
            if (open.heading_since_s >= 0 && now - open.heading_since_s >= header_deadline_s) shut(connection, open);
    }
}

// Holds connections_mutex_. A new connection over a limit (all, or its
// address's) sheds the one that has waited longest for a header (of its
// address, for the address's limit); when every connection is busy, the new
// one goes.
void Server::make_room(MHD_Connection* connection) {
    const std::string& address = connections_[connection].address;
    std::size_t all = 0, from_address = 0;
    // The waiting connections that came first: of all, and of the address.
    std::pair<MHD_Connection*, double> oldest{nullptr, 0}, oldest_of_address{nullptr, 0};
    const auto note_if_older = [](std::pair<MHD_Connection*, double>& than, MHD_Connection* other, double since) {
        if (!than.first || since < than.second) than = {other, since};
    };
    for (const auto& entry : connections_) {
        const Open& open = entry.second;
        if (open.cut) continue;
        ++all;
        const bool same = open.address == address;
        from_address += same;
        if (entry.first == connection || open.heading_since_s < 0) continue;
        note_if_older(oldest, entry.first, open.heading_since_s);
        if (same) note_if_older(oldest_of_address, entry.first, open.heading_since_s);
    }
    MHD_Connection* shed = nullptr;
    if (from_address > largest_connections_per_address)
        shed = oldest_of_address.first ? oldest_of_address.first : connection;
    else if (all > largest_connections)
        shed = oldest.first ? oldest.first : connection;
    if (shed) shut(shed, connections_[shed]);
}

void Server::notify(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    Server& server = *static_cast<Server*>(self);
    std::lock_guard lock(server.connections_mutex_);
    if (code != MHD_CONNECTION_NOTIFY_STARTED) {
        server.connections_.erase(connection);
        return;
    }
    server.connections_[connection] = {address_of(connection), now_s(), false};
    server.make_room(connection);
}

// The listening socket, bound here so that a failure names the address and
// port asked for; [::] takes IPv4 too, as the system's default is, any
// other IPv6 address IPv6 only. -1 when it can't be had (said why).
int Server::listen_socket() {
    const sockaddr_storage& address = settings_.address;
    const bool v6 = address.ss_family == AF_INET6;
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 v6_address{};
    if (v6) std::memcpy(&v6_address, &address, sizeof v6_address);
    const int yes = 1, v6_only = v6 && !IN6_IS_ADDR_UNSPECIFIED(&v6_address.sin6_addr);
    const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || listen(fd, SOMAXCONN) != 0) {
        say("can't listen on " + settings_.address_text + ": " + std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    sockaddr_storage bound;
    socklen_t bound_size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0)
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

int Server::port() const { return port_; }

void Server::stop() {
    if (!daemon_) return;
    {
        std::lock_guard lock(sweeper_mutex_);
        stopping_ = true;
    }
    sweeper_signal_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    // The streams first: a connection that rests suspended would hold the
    // daemon's stop.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    credentials_.stop();
    feed_.stop();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listening != MHD_INVALID_SOCKET) close(listening);
}

MHD_Result Server::handle(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char* upload, size_t* upload_size, void** state) {
    Server& server = *static_cast<Server*>(self);
    auto* request = static_cast<Request*>(*state);
    if (!request) {
        {
            std::lock_guard lock(server.connections_mutex_);
            const auto open = server.connections_.find(connection);
            if (open != server.connections_.end()) open->second.heading_since_s = -1;
        }
        // The header is in: a write is checked now, before its body comes.
        request = new Request;
        *state = request;
        if (!server.host_allowed(connection)) {
            request->refused = true;
            return send_error(connection, 421, "this server answers for its own address and --allowed-hosts only");
        }
        if (std::strcmp(url, "/api/write") == 0 && server.settings_.allow_writes)
            return server.check_write(connection, method, *request);
        return MHD_YES;
    }
    if (request->checking) return server.take_verdict(connection, *request);
    if (request->refused) {
        *upload_size = 0;   // a refused write's body is dropped unread
        return MHD_YES;
    }
    if (*upload_size > 0) {
        if (request->body.size() + *upload_size > largest_body) request->too_large = true;
        else request->body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    return server.route(connection, url, method, *request);
}

void Server::completed(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode code) {
    delete static_cast<Request*>(*state);
    *state = nullptr;
    // A kept-alive connection's next header is timed from here (a closing
    // one is told closed after this).
    if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
    Server& server = *static_cast<Server*>(self);
    std::lock_guard lock(server.connections_mutex_);
    const auto open = server.connections_.find(connection);
    if (open != server.connections_.end() && !open->second.cut) open->second.heading_since_s = now_s();
}

MHD_Result Server::route(MHD_Connection* connection, const std::string& url, const std::string& method,
                         Request& request) {
    if (url == "/api/write" && settings_.allow_writes) return serve_write(connection, request);
    if (const auto file = files_.find(url); file != files_.end()) {
        if (method != "GET" && method != "HEAD") return send_error(connection, 405, "use GET", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return send_cached(connection, file->second);
    }
    const std::map<std::string, std::function<MHD_Result(MHD_Connection*)>> routes = {
        {"/api/fields", [this](MHD_Connection* c) { return send_cached(c, layout_); }},
        {"/api/values", [this](MHD_Connection* c) { return serve_values(c); }},
        {"/api/read", [this](MHD_Connection* c) { return serve_read(c); }},
        {"/api/history", [this](MHD_Connection* c) { return serve_history(c); }},
        {"/api/events", [this](MHD_Connection* c) { return serve_events(c); }},
        {"/metrics", [this](MHD_Connection* c) { return send_compressible(c, feed_.metrics(), metrics::content_type); }},
    };
    const auto found = routes.find(url);
    if (found == routes.end()) return send_error(connection, 404, "no such page");
    if (method != "GET" && method != "HEAD") return send_error(connection, 405, "use GET", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return found->second(connection);
}

// A write's header: its method, its type and length, its credentials, all
// before any of its body is taken. A header that verified lately passes at
// once; any other waits, suspended, for the credentials' verdict.
MHD_Result Server::check_write(MHD_Connection* connection, const std::string& method, Request& request) {
    request.refused = true;
    if (method != "POST") return send_error(connection, 405, "use POST", MHD_HTTP_HEADER_ALLOW, "POST");
    const char* authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!authorization) return refuse_credentials(connection);
    // A page elsewhere can't send JSON here without asking first, and the
    // server never answers that question.
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type || !is_json_type(type))
        return send_error(connection, 415, "send the write as application/json");
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > largest_body)
        return send_error(connection, 413, "a write body holds at most " + std::to_string(largest_body) + " bytes");
    request.user = credentials_.remembered(authorization);
    if (!request.user.empty()) {
        request.refused = false;
        return MHD_YES;
    }
    // Suspended before it is queued, so that the verdict can't come first.
    request.checking = true;
    MHD_suspend_connection(connection);
    const bool queued = credentials_.queue(authorization, address_of(connection),
                                           [connection, &request](bool ok, const std::string& user) {
                                               request.user = user;
                                               request.verdict = ok ? Request::Verdict::passed : Request::Verdict::failed;
                                               MHD_resume_connection(connection);
                                           });
    if (!queued) {
        request.verdict = Request::Verdict::busy;
        MHD_resume_connection(connection);
    }
    return MHD_YES;
}

// The call after the credentials' verdict resumed the connection, still
// before the body.
MHD_Result Server::take_verdict(MHD_Connection* connection, Request& request) {
    request.checking = false;
    switch (request.verdict) {
    case Request::Verdict::passed:
        request.refused = false;
        return MHD_YES;
    case Request::Verdict::failed:
        return refuse_credentials(connection);
    default:
        return send_error(connection, 503, "busy checking credentials; try again", MHD_HTTP_HEADER_RETRY_AFTER, "1");
    }
}


// The layout and the map, fixed for the life of the process: a client
// holds it until the server restarts with another map or settings.
std::string Server::layout_json() const {
    std::string json = "{\"writes\": " + std::string(settings_.allow_writes ? "true" : "false") +
                       ", \"interval_ms\": " + std::to_string(settings_.interval_ms) +
                       ", \"map\": " + (settings_.map_path.empty() ? "null" : escape::json_string(settings_.map_path)) +
                       ", \"fields\": [\n";
    json.reserve(256 * 1024);
    for (std::size_t n = 0; n < tavoshm::field_count; ++n) {
        const tavoshm::Field& field = tavoshm::fields[n];
        json += n ? ",\n" : "";
        json += "{\"offset\": " + std::to_string(field.offset) + ", \"kind\": \"" + kind_name(field) +
                "\", \"width\": " + std::to_string(field.width) + ", \"group\": " + group_of(field);
        if (const fieldmap::Entry* entry = settings_.map.by_offset(field.offset)) {
            json += ", \"name\": " + escape::json_string(entry->name) + ", \"unit\": " + escape::json_string(entry->unit) +
                    ", \"description\": " + escape::json_string(entry->description) +
                    ", \"writable\": " + (entry->writable ? "true" : "false") + limits_json(*entry);
            if (entry->has_scale) json += ", \"scale\": " + escape::json_string(entry->scale_text);
        }
        json += "}";
    }
    json += "\n]}\n";
    return json;
}

// Every value of the latest poll, as the first event of a stream has them.
MHD_Result Server::serve_values(MHD_Connection* connection) {
    const std::shared_ptr<const Snapshot> snapshot = feed_.snapshot();
    const std::string values = snapshot->up ? feed_.values_json(*snapshot, nullptr) : "{\"values\": {}, \"scaled\": {}}";
    return send_compressible(connection, std::string("{\"up\": ") + (snapshot->up ? "true" : "false") + ", " + values.substr(1) + "\n",
                             json_type);
}

MHD_Result Server::serve_history(MHD_Connection* connection) {
    HistoryQuery query;
    std::string error;
    if (!history_query(connection, settings_.map, query, error)) return send_error(connection, 400, error);
    if (settings_.history_mib == 0) return send_error(connection, 404, "no history kept (--history-memory 0)");
    if (!feed_.history().started()) return send_error(connection, 503, "the region /shm_tavo is not attached yet");
    if (query.csv)
        return send_compressible(connection, history_csv(feed_.history(), query, settings_.map), "text/csv; charset=utf-8",
                                 "Content-Disposition", "attachment; filename=\"tavoshm-history.csv\"");
    return send_compressible(connection, history_json(feed_.history(), query, settings_.map), json_type);
}

MHD_Result Server::serve_read(MHD_Connection* connection) {
    const std::string offset_text = argument(connection, "offset");
    const std::string count_text = argument(connection, "count");
    int offset, count = 1;
    try {
        const fieldmap::Entry* entry = settings_.map.by_name(offset_text);
        offset = entry ? entry->field->offset : cli::integer(offset_text, "offset", 0, tavoshm::region_size - 1);
        if (!count_text.empty()) count = cli::integer(count_text, "count", 1, tavoshm::field_count);
    } catch (const cli::UsageError& error) {
        return send_error(connection, 400, error.message + " (offset: decimal, 0x hex or a name of the map; count: 1 to " +
                                               std::to_string(tavoshm::field_count) + ")");
    }
    if (!tavoshm::find_field(offset))
        return send_error(connection, 404, "no field begins at offset " + std::to_string(offset));
    std::string answer;
    if (feed_.attached()) {
        std::lock_guard lock(library_);
        answer = shm_read(offset, count);
    }
    if (answer.empty()) return send_error(connection, 503, "the region /shm_tavo can't be attached");
    return send(connection, 200,
                "{\"offset\": " + std::to_string(offset) + ", \"count\": " + std::to_string(count) +
                    ", \"answer\": " + escape::json_string(answer) + "}\n",
                json_type);
}

MHD_Result Server::serve_events(MHD_Connection* connection) {
    Client* client = feed_.open_client(connection);
    if (!client)
        return send_error(connection, 503, "too many event streams open (--max-clients)");
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 * 1024,
        [](void* self, std::uint64_t, char* buffer, size_t size) -> ssize_t {
            auto* stream = static_cast<std::pair<Feed*, Client*>*>(self);
            return stream->first->read_client(stream->second, buffer, size);
        },
        new std::pair<Feed*, Client*>(&feed_, client),
        [](void* self) {
            auto* stream = static_cast<std::pair<Feed*, Client*>*>(self);
            stream->first->close_client(stream->second);
            delete stream;
        });
    if (!response) {
        feed_.close_client(client);
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    for (const auto& header : security_headers) MHD_add_response_header(response, header[0], header[1]);
    const MHD_Result result = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result Server::serve_write(MHD_Connection* connection, const Request& request) {
    if (request.too_large) return send_error(connection, 413, "a write body holds at most " + std::to_string(largest_body) + " bytes");
    std::map<std::string, std::string> members;
    std::string error;
    if (!parse_flat_object(request.body, members, error)) return send_error(connection, 400, error);
    if (!feed_.attached()) return send(connection, 503, "{\"status\": 2}\n", json_type);
    for (const auto& [name, value] : members)
        if (name != "offset" && name != "text" && name != "name" && name != "value")
            return send_error(connection, 400, "unknown member \"" + escape::for_terminal(name) +
                                                   "\": give offset and text, or name and value");
    for (const auto& [name, value] : members)
        if (value.find('\0') != std::string::npos)
            return send_error(connection, 400, "\"" + escape::for_terminal(name) + "\" holds a NUL; nothing written");
    const bool by_name = members.count("name");
    if (by_name ? members.size() != 2 || !members.count("value") : members.size() != 2 || !members.count("offset") || !members.count("text"))
        return send_error(connection, 400, "give offset and text, or name and value");

    unsigned status = 200;
    std::string result;
    std::string target;
    if (by_name) {
        target = members["name"];
        result = write_by_name(target, members["value"], status);
    } else {
        target = members["offset"];
        int offset = -1;
        try {
            offset = cli::integer(target, "offset");
        } catch (const cli::UsageError&) {
        }
        const writes::Writer writer = tavoshm::in_banks(offset) ? writes::Writer::bank : writes::Writer::system;
        std::lock_guard lock(library_);   // the poller reads meanwhile
        result = writes::write_message(writer, target, members["text"], settings_.map_path.empty() ? nullptr : &settings_.map);
        if (result.ends_with(writes::not_marked_writable)) status = 403;
    }
    say("write " + escape::for_terminal(target) + " by " + escape::for_terminal(request.user) + ": " + result);
    if (result.starts_with("error: ")) return send_error(connection, status == 200 ? 400 : status, result.substr(7));
    const unsigned code = result == "0" ? 200 : result == "1" ? 422 : 503;
    return send(connection, code, "{\"status\": " + result + "}\n", json_type);
}

// A named field's value, unscaled into its own units, handed to the writer
// of its group as the field map's write_call says (the fields around it
// left as they are).
std::string Server::write_by_name(const std::string& name, const std::string& value, unsigned& status) {
    const fieldmap::Entry* entry = settings_.map.by_name(name);
    if (!entry) {
        status = 404;
        return "error: no field of the map is named " + escape::for_terminal(name);
    }
    if (!entry->writable) {
        status = 403;
        return "error: " + name + " is not marked writable in the map";
    }
    std::string error;
    const std::optional<std::string> item = fieldmap::unscaled_item(*entry, value, error);
    if (!item) return "error: " + error + "; nothing written";
    std::lock_guard lock(library_);
    const auto current_text = [](int offset) { return std::string(shm_read(offset, 1)); };
    const std::optional<fieldmap::WriteCall> call = fieldmap::write_call(*entry, *item, current_text, error);
    if (!call) {
        status = 409;
        return "error: " + error + "; nothing written";
    }
    const int result = call->system ? shm_sys_write(call->offset, call->count, call->text.c_str())
                                    : shm_write(call->offset, call->count, call->text.c_str());
    return std::to_string(result);
}

}  // namespace http
