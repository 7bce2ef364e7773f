// The HTTP side: libmicrohttpd's daemon and the routes.
//   GET /              the page (index.html, page.js, page.css, chart.js beside it)
//   GET /api/fields    the layout and the map, as JSON (fixed while the process runs)
//   GET /api/values    every value of the latest poll, as JSON
//   GET /api/read      ?offset=OFFSET|NAME&count=N: the library's answer text, as JSON
//   GET /api/history   ?field=OFFSET|NAME[&field=...][&since=T][&format=csv]: numeric fields' past
//   GET /api/events    the values as Server-Sent Events, only changes after the first
//   GET /metrics       Prometheus' text exposition
//   POST /api/write    only with --allow-writes, and then only with a user's credentials
// Nothing else is served: the files are the ones read at start. Fixed bodies
// carry an ETag and go out gzipped where the client accepts it; /metrics
// and /api/values are gzipped too.
#pragma once

#include <microhttpd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "credentials.h"
#include "feed.h"
#include "http_settings.h"
#include "transfer.h"

namespace http {

class Server {
public:
    explicit Server(const Settings& settings);
    ~Server();

    // Starts polling and listening; false (and says why) when it can't.
    bool start();
    // The port it listens on (the one the system chose for port 0).
    int port() const;
    // Whether it stopped because the region's object went away or changed.
    bool stale() const { return feed_.stale(); }
    void stop();

private:
    struct Request;
    static MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* upload, size_t* upload_size, void** state);
    static void completed(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode code);
    static void notify(void* self, MHD_Connection* connection, void** socket_state, MHD_ConnectionNotificationCode code);
    void cut_slow_headers();
    bool host_allowed(MHD_Connection* connection) const;

    MHD_Result route(MHD_Connection* connection, const std::string& url, const std::string& method, Request& request);
    MHD_Result check_write(MHD_Connection* connection, const std::string& method, Request& request);
    MHD_Result take_verdict(MHD_Connection* connection, Request& request);
    std::string layout_json() const;
    MHD_Result serve_values(MHD_Connection* connection);
    MHD_Result serve_read(MHD_Connection* connection);
    MHD_Result serve_history(MHD_Connection* connection);
    MHD_Result serve_events(MHD_Connection* connection);
    MHD_Result serve_write(MHD_Connection* connection, const Request& request);
    std::string write_by_name(const std::string& name, const std::string& value, unsigned& status);

    const Settings& settings_;
    std::mutex library_;   // the library is not reentrant: one call at a time
    Credentials credentials_;
    Feed feed_;
    Cached layout_;                        // /api/fields
    std::map<std::string, Cached> files_;  // the page's, by path
    int listen_socket();
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;

    // Every open connection: its client's address and, while its next
    // request header has not come in whole, since when. One whose header
    // takes too long is cut, however it trickles; at the connection limits
    // the one that has waited longest makes room for a new one.
    struct Open {
        std::string address;
        double heading_since_s = -1;   // -1 while a request is under way
        bool cut = false;              // shut, not yet told closed
    };
    void shut(MHD_Connection* connection, Open& open);
    void make_room(MHD_Connection* connection);
    std::mutex connections_mutex_;
    std::map<MHD_Connection*, Open> connections_;
    std::mutex sweeper_mutex_;
    std::condition_variable sweeper_signal_;
    bool stopping_ = false;
    std::thread sweeper_;
};

}  // namespace http
