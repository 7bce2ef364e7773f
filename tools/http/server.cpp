// The routes (server.h).
#include "server.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

const char* kind_name(const tavoshm::Field& field) { return tavoshm::name_of(field.kind); }


// The write group a field belongs to, for the page: "bank", "system" or null.
const char* group_of(const tavoshm::Field& field) {
    if (tavoshm::in_banks(field.offset)) return "\"bank\"";
    return tavoshm::in_writable_group(field.offset) ? "\"system\"" : "null";
}

std::string argument(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return value ? value : "";
}

}  // namespace

// What one request gathers between the handler's calls.
struct Server::Request {
    std::string body;
    std::string user;         // a write's, once its credentials are checked
    bool too_large = false;
    bool refused = false;     // answered from the header alone
};

// The page's files change only with the package: a client keeps them a
// while without asking; the page itself it checks at every load.
constexpr char page_lifetime[] = "max-age=600";

Server::Server(const Settings& settings)
    : settings_(settings), feed_(settings, library_),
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
    feed_.start();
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
        // A client that goes away mid-answer is no event of the server's.
        if (text.find("no longer available") != std::string::npos || text.find("reset by peer") != std::string::npos)
            return;
        say("libmicrohttpd: " + escape::for_terminal(text));
    };
    // MHD_start_daemon takes its options as variadic pairs; TLS adds two.
    const char* key = tls ? settings_.key.c_str() : nullptr;
    const char* cert = tls ? settings_.cert.c_str() : nullptr;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Server::handle, this,
        MHD_OPTION_EXTERNAL_LOGGER, logger, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&settings_.address),
        MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, largest_connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, largest_connections_per_address,
        MHD_OPTION_CONNECTION_TIMEOUT, connection_timeout_s,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory,
        MHD_OPTION_NOTIFY_COMPLETED, &Server::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Server::notify, this,
        tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, key,
        MHD_OPTION_HTTPS_MEM_CERT, cert,
        MHD_OPTION_END);
    if (!daemon_) {
        say("can't listen on " + settings_.address_text + " (the line above may say why)");
        feed_.stop();
        return false;
    }
    sweeper_ = std::thread([this] { cut_slow_headers(); });
    return true;
}

// Once a second, shuts the socket of each connection whose header is late:
// libmicrohttpd then sees it end and closes it in its own thread. A
// connection is in heading_ only until libmicrohttpd says it closed, under
// the same lock, so its socket is still its own here.
void Server::cut_slow_headers() {
    std::unique_lock lock(sweeper_mutex_);
    while (!stopping_) {
        sweeper_signal_.wait_for(lock, std::chrono::seconds(1));
        std::lock_guard heading(heading_mutex_);
        const double now = now_s();
        for (auto at = heading_.begin(); at != heading_.end();) {
            if (now - at->second < header_deadline_s) {
                ++at;
                continue;
            }
            if (const MHD_ConnectionInfo* info = MHD_get_connection_info(at->first, MHD_CONNECTION_INFO_CONNECTION_FD))
                shutdown(info->connect_fd, SHUT_RDWR);
            at = heading_.erase(at);
        }
    }
}

void Server::notify(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    Server& server = *static_cast<Server*>(self);
    std::lock_guard lock(server.heading_mutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) server.heading_[connection] = now_s();
    else server.heading_.erase(connection);
}

int Server::port() const {
    const MHD_DaemonInfo* info = daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
    return info ? info->port : 0;
}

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
            std::lock_guard lock(server.heading_mutex_);
            server.heading_.erase(connection);
        }
        // The header is in: a write is checked now, before its body comes.
        request = new Request;
        *state = request;
        if (std::strcmp(url, "/api/write") == 0 && server.settings_.allow_writes)
            return server.check_write(connection, method, *request);
        return MHD_YES;
    }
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
    std::lock_guard lock(server.heading_mutex_);
    server.heading_[connection] = now_s();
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

// A write's header: its method, its credentials, its type and length, all
// before any of its body is taken.
MHD_Result Server::check_write(MHD_Connection* connection, const std::string& method, Request& request) {
    request.refused = true;
    if (method != "POST") return send_error(connection, 405, "use POST", MHD_HTTP_HEADER_ALLOW, "POST");
    const char* authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    // One bcrypt check at a time: however many come, the other thread of
    // the pool stays free for reads.
    std::unique_lock checking(checking_credentials_, std::try_to_lock);
    if (authorization && !checking.owns_lock())
        return send_error(connection, 503, "busy checking credentials; try again", MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (!authorization || !settings_.users.check(authorization, request.user)) {
        if (authorization) say("write refused: wrong credentials for user " + escape::for_terminal(request.user));
        return send_error(connection, 401, "credentials needed", MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                          "Basic realm=\"tavoshm-http writes\", charset=\"UTF-8\"");
    }
    // A page elsewhere can't send JSON here without asking first, and the
    // server never answers that question.
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type || strncasecmp(type, json_type, sizeof json_type - 1) != 0)
        return send_error(connection, 415, "send the write as application/json");
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > largest_body)
        return send_error(connection, 413, "a write body holds at most " + std::to_string(largest_body) + " bytes");
    request.refused = false;
    return MHD_YES;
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
                    ", \"writable\": " + (entry->writable ? "true" : "false");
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
