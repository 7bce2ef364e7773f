// What a command line of tavoshm-http asks for, checked: every value here is
// in range, every file named was read at start.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "field_map.h"
#include "users.h"

namespace http {

// Not in Prometheus' list of default exporter ports (9100 and up).
inline constexpr int default_port = 8573;

// Event streams open at once unless --max-clients; a macro, so that the
// option's help text says the same number.
#define TAVOSHM_HTTP_MAX_CLIENTS 64
#define TAVOSHM_HTTP_TEXT(x) TAVOSHM_HTTP_TEXT_OF(x)
#define TAVOSHM_HTTP_TEXT_OF(x) #x

struct Settings {
    sockaddr_storage address{};        // 127.0.0.1:8573 unless --listen
    std::string address_text = "127.0.0.1:8573";
    // Host names served besides loopback and the address connected to:
    // lower case, an IPv6 address without its brackets.
    std::vector<std::string> allowed_hosts;
    int interval_ms = 500;
    int max_clients = TAVOSHM_HTTP_MAX_CLIENTS;   // event streams at once
    int history_mib = 8;               // memory for the history (0: none)
    int history_s = 3600;              // how far back the history goes
    fieldmap::FieldMap map;
    std::string map_path;              // "" without a map

    bool allow_writes = false;         // then `users` holds at least one user
    Users users;

    std::string cert, key;             // PEM texts; TLS when both are given

    // The page's files, read at start: the server opens no file later.
    std::string index_html, page_js, page_css, chart_js;
    std::string chart_js_path;
};

}  // namespace http
