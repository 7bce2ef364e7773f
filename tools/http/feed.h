// The server's view of the region: one thread polls every field at the
// interval, keeps the latest texts as a snapshot the request handlers share,
// and hands each event-stream client the values that changed. A client that
// falls behind is cut; none ever holds the poller.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exposition.h"
#include "history.h"
#include "field_texts.h"
#include "liveness.h"
#include "region_state.h"
#include "report.h"
#include "http_settings.h"

namespace http {

// The texts of one poll, never changed once made.
struct Snapshot {
    std::vector<std::string> texts;   // every field's, in layout order
    bool up = false;                  // whether the region was read
    std::uint64_t poll = 0;           // which poll made it, from 1 (a quiet poll makes none)
    std::int64_t t_us = 0;            // when that poll read the region (utc_time::now_us)
};

// The map's stale_after, low, high, hysteresis and deadband of a field, as
// members of its JSON object (", \"low\": 10, ..."); "" for none.
std::string limits_json(const fieldmap::Entry& entry);


// One open event stream.
struct Client {
    MHD_Connection* connection = nullptr;
    std::string pending;              // bytes not yet handed to the connection
    bool suspended = false;           // waits for the next poll
    bool cut = false;                 // to be closed: behind, or the server stops
    double last_sent_s = 0;
};

class Feed {
public:
    Feed(const Settings& settings, std::mutex& library);
    ~Feed();

    void start();
    void stop();

    std::shared_ptr<const Snapshot> snapshot() const;
    // Whether a poll has attached the region: until then no request calls
    // the library, whose first call would create a missing object.
    bool attached() const { return attached_; }
    // Whether the object mapped went away or changed: the server then stops.
    bool stale() const { return stale_; }

    // The exposition of the latest poll with the server's own families.
    std::string metrics();

    // A new event stream, its first bytes the whole snapshot; null when
    // max_clients are open.
    Client* open_client(MHD_Connection* connection);
    // The stream's bytes for MHD (a content reader's result).
    ssize_t read_client(Client* client, char* buffer, std::size_t size);
    void close_client(Client* client);

    // The numeric fields' past, filled by the poller.
    const History& history() const { return history_; }

    // The events' data: {"time": MS, "values": {"OFFSET": "TEXT", ...}, "scaled": {...}}
    // for field indexes `which` (all when null).
    std::string values_json(const Snapshot& snapshot, const std::vector<std::size_t>* which) const;

private:
    void run();
    void poll();
    void send_to_all(const std::string& message, double now_s);
    std::string follow_conditions(const std::vector<std::string>& texts, double now_s);
    std::string conditions_events() const;
    void say_liveness(double now_s);
    void keep_history(const std::vector<std::string>& texts, std::int64_t t_us);

    const Settings& settings_;
    std::mutex& library_;             // every library call holds it
    field_texts::FieldTexts texts_;
    std::atomic<bool> attached_ = false;   // once, for the life of the process
    std::atomic<bool> stale_ = false;      // the mapped object is no longer the region
    region_state::Mapped mapped_;          // found once attached
    metrics::Exposition exposition_;
    std::vector<std::size_t> changed_;     // the poller's: fields that changed in its last poll
    History history_;

    mutable std::mutex mutex_;        // guards what follows
    std::shared_ptr<const Snapshot> snapshot_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::string metrics_text_;
    std::uint64_t metrics_poll_ = 0;
    double poll_duration_s_ = 0;
    std::uint64_t polls_ = 0, late_polls_ = 0, cut_clients_ = 0;
    liveness::Conditions conditions_;  // looked at in every poll that read the region
    int liveness_said_ = -1;           // the liveness last logged: 1 live, 0 stale, -1 none yet

    std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::thread thread_;
};

// Seconds on the monotonic clock; one line on stderr for the journal.
using report::now_s;
using report::say;

}  // namespace http
