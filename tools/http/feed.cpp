// The poller and the event streams (feed.h).
#include "feed.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "escape.h"
#include "region_state.h"
#include "utc_time.h"

namespace http {
namespace {

// A client this far behind (its connection not taking what is sent) is cut.
constexpr std::size_t largest_backlog = 1 << 20;
// An idle stream gets a comment this often, so that proxies and the
// connection timeout see it alive.
constexpr double keepalive_s = 10;

// Frames one server-sent event. The empty line at the end is what makes the client deliver it, so
// `data` must hold no line break of its own.
std::string event(const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// The name comes from the map and is escaped; the alarm's word goes between quotes as it is, so
// liveness::name_of() must give words that need no escaping.
std::string alarm_json(const fieldmap::Entry& entry, liveness::Alarm alarm) {
    return "{\"offset\": " + std::to_string(entry.field->offset) + ", \"name\": " + escape::json_string(entry.name) +
           ", \"alarm\": \"" + liveness::name_of(alarm) + "\"}";
}

std::string status_json(bool up, int interval_ms) {
    return std::string("{\"up\": ") + (up ? "true" : "false") + ", \"interval_ms\": " + std::to_string(interval_ms) + "}";
}

}  // namespace


// Keeps references to the settings and the library mutex, so both must outlive the feed. The cast
// comes before the shift, so that 2048 MiB becomes 2147483648 in size_t. An empty snapshot with
// poll 0 stands in until the first poll, so snapshot_ is never null.
Feed::Feed(const Settings& settings, std::mutex& library)
    : settings_(settings), library_(library), texts_(field_texts::all_fields()), exposition_(settings.map),
      history_(static_cast<std::size_t>(settings.history_mib) << 20, settings.history_s),
      snapshot_(std::make_shared<Snapshot>()), conditions_(settings.map) {
    for (const std::string& note : exposition_.notes()) say(note);
}

// A second stop() after an explicit one finds the thread joined and does no harm; without the
// join, destroying a running std::thread would end the process.
Feed::~Feed() { stop(); }

void Feed::start() {
    poll();   // the first snapshot before the first request
    thread_ = std::thread([this] { run(); });
}

// Sets the flag under stop_mutex_, so that run() can't miss the signal between its test and its
// wait. The join comes before mutex_ is taken, since a last poll needs that mutex to finish.
// Suspended connections are then resumed, so that MHD calls read_client() again and learns that
// the stream is cut.
void Feed::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_) {
        client->cut = true;
        if (client->suspended) {
            client->suspended = false;
            MHD_resume_connection(client->connection);
        }
    }
}

// Due times advance by the interval from the last due time, so the length of a poll doesn't add up
// as drift. With 100 ms, a poll due at 5.00 s that ends at 5.03 is followed by one at 5.10. One
// that ends at 5.25 counts as late and the next is due at 5.35, with no burst to catch up.
void Feed::run() {
    const double interval_s = settings_.interval_ms / 1000.0;
    double next_s = now_s() + interval_s;
    std::unique_lock lock(stop_mutex_);
    while (!stopping_) {
        const double wait_s = next_s - now_s();
        if (wait_s > 0) {
            stop_signal_.wait_for(lock, std::chrono::duration<double>(wait_s));
            // An early or spurious wake goes back through both tests: stop, or wait for what is
            // left.
            continue;
        }
        poll();
        next_s += interval_s;
        const double now = now_s();
        if (next_s < now) {
            // A poll missed its time: the next comes a whole interval on.
            std::lock_guard guard(mutex_);
            ++late_polls_;
            next_s = now + interval_s;
        }
    }
}

// Runs on one thread at a time: start() calls it before the poller exists, then only run() does.
// That is why changed_, texts_ and the last snapshot are used here without mutex_.
void Feed::poll() {
    if (stale_) return;
    const double start = now_s();
    bool up = false;
    std::string why;
    if (attached_) {
        const region_state::State state = mapped_.check();
        if (state != region_state::State::live) {
            // The library keeps its first mapping for the life of the
            // process: only a new process sees a new publisher's region.
            stale_ = true;
            say(region_state::what_happened(state) + "; stopping with exit status 1, for the service manager to "
                "start the server afresh");
            // The feed can't be stopped from here, as stop() joins this very thread; the signal
            // leaves that to the rest of the process.
            kill(getpid(), SIGTERM);
            return;
        }
    }
    // Before the first attach, ready() is asked first, because the library's first call would
    // create a missing object.
    if (attached_ || region_state::ready(why)) {
        std::lock_guard lock(library_);
        up = texts_.read();
        if (up && !attached_) {
            mapped_.find();
            // Said when a read meets the object truncated under the mapping.
            static const std::string truncated =
                std::string(report::program()) + ": " + region_state::what_happened(region_state::State::shrunk) + "; stopped\n";
            mapped_.stop_on_bus_error(truncated.c_str());
            // Set only after a read has succeeded and the mapping is found, since request handlers
            // take it as leave to call the library.
            attached_ = true;
        }
        if (!up) why = "the line above says why";
    }
    // Includes the wait for library_, not just the read.
    const double took = now_s() - start;
    const std::int64_t t_us = utc_time::now_us();
    // Only the poller replaces the snapshot: it reads the last one unlocked.
    const std::shared_ptr<const Snapshot> last = snapshot_;
    changed_.clear();
    // When the region has just come up every field counts as changed. Testing last->up first also
    // keeps the empty texts of the initial snapshot from being indexed. In a poll that fails,
    // changed_ stays empty.
    if (up)
        for (std::size_t n = 0; n < texts_.size(); ++n)
            if (!last->up || texts_.text(n) != last->texts[n]) changed_.push_back(n);
    std::shared_ptr<const Snapshot> fresh = last;
    // A quiet poll keeps the snapshot (and what was made of it) as it is.
    if (up != last->up || last->poll == 0 || !changed_.empty()) {
        auto made = std::make_shared<Snapshot>();
        made->texts = texts_.texts();
        made->up = up;
        // Counts snapshots, not polls: after snapshot 4 and 300 quiet polls the next is 5.
        // metrics() relies on the number changing with each new snapshot.
        made->poll = last->poll + 1;
        made->t_us = t_us;
        fresh = std::move(made);
    }
    // Called in quiet polls too, so that old samples still expire.
    keep_history(fresh->texts, t_us);

    // Held to the end, so that the new snapshot and the message about it appear as one step. A
    // stream opened before it starts from the old snapshot and gets this message; one opened after
    // starts from the new snapshot. Neither misses a change or gets it twice.
    std::lock_guard lock(mutex_);
    ++polls_;
    poll_duration_s_ = took;
    std::string message;
    if (up != last->up || last->poll == 0) {
        message += event("status", status_json(up, settings_.interval_ms));
        if (last->poll != 0 || !up)
            say(up ? "the region /shm_tavo is attached; serving its fields"
                   : "the region /shm_tavo can't be attached (" + why + "); trying again every " +
                         std::to_string(settings_.interval_ms) + " ms");
    }
    if (!changed_.empty() && !clients_.empty()) message += event("values", values_json(*fresh, &changed_));
    // Needed in a quiet poll as well: a heartbeat that stops moving changes no field, and that is
    // just when the region turns stale. It must come before `fresh` is moved from.
    if (up) message += follow_conditions(fresh->texts, now_s());
    snapshot_ = std::move(fresh);
    send_to_all(message, now_s());
}

// The first texts read begin the history; later ones add what changed.
void Feed::keep_history(const std::vector<std::string>& texts, std::int64_t t_us) {
    // The history begins with the poll that attaches the region. While the region can't be read
    // changed_ is empty, so record() then adds nothing.
    if (settings_.history_mib == 0 || texts.empty() || !attached_) return;
    if (!history_.started()) {
        std::vector<bool> numeric(texts.size());
        for (std::size_t n = 0; n < texts.size(); ++n) numeric[n] = tavoshm::fields[n].kind != tavoshm::Kind::text;
        history_.begin(texts, numeric, t_us);
    } else {
        history_.record(changed_, texts, t_us);
    }
    history_.expire(t_us);
}

// Holds mutex_.
void Feed::send_to_all(const std::string& message, double now) {
    for (const auto& client : clients_) {
        if (client->cut) continue;
        if (!message.empty()) {
            client->pending += message;
            client->last_sent_s = now;
        } else if (now - client->last_sent_s >= keepalive_s) {
            // A line that begins with a colon is a comment to an event-stream client, which
            // ignores it. The idle time is looked at once a poll, so a longer interval delays it.
            client->pending += ": keepalive\n\n";
            client->last_sent_s = now;
        } else {
            continue;
        }
        if (client->pending.size() > largest_backlog) {
            client->cut = true;
            ++cut_clients_;
            say("an event stream fell " + std::to_string(client->pending.size()) + " bytes behind; cut");
        }
        // A client cut just above is woken too: its next read_client() returns the error that
        // closes the stream.
        if (client->suspended) {
            client->suspended = false;
            MHD_resume_connection(client->connection);
        }
    }
}

// The lock covers only the copy of the pointer; the caller then reads the snapshot unlocked, as
// its contents are const, and keeps it alive while polls replace it.
std::shared_ptr<const Snapshot> Feed::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::string Feed::metrics() {
    std::lock_guard lock(mutex_);
    // The fields' part is rendered once for each snapshot and reused. The conditions and counters
    // below change without a new snapshot, so they are made for every request.
    if (metrics_poll_ != snapshot_->poll) {
        metrics_text_ = exposition_.render(snapshot_->texts, snapshot_->up);
        metrics_poll_ = snapshot_->poll;
    }
    const std::string conditions = snapshot_->up ? metrics::render_conditions(conditions_, liveness::now_s()) : "";
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.9f", poll_duration_s_);
    return metrics_text_ + conditions + metrics::sample(metrics::poll_duration, duration) +
           metrics::sample(metrics::polls, std::to_string(polls_)) +
           metrics::sample(metrics::late_polls, std::to_string(late_polls_)) +
           metrics::sample(metrics::history_bytes, std::to_string(history_.bytes())) +
           metrics::sample(metrics::history_complete_from, std::to_string(history_.complete_from_us() / 1000000)) +
           metrics::sample(metrics::event_clients, std::to_string(clients_.size())) +
           metrics::sample(metrics::event_clients_cut, std::to_string(cut_clients_));
}

Client* Feed::open_client(MHD_Connection* connection) {
    std::lock_guard lock(mutex_);
    if (clients_.size() >= static_cast<std::size_t>(settings_.max_clients)) return nullptr;
    auto client = std::make_unique<Client>();
    client->connection = connection;
    client->last_sent_s = now_s();
    // "retry" asks the client to wait 2000 ms before it reconnects.
    client->pending = "retry: 2000\n\n" + event("status", status_json(snapshot_->up, settings_.interval_ms));
    if (snapshot_->up) client->pending += event("values", values_json(*snapshot_, nullptr)) + conditions_events();
    clients_.push_back(std::move(client));
    // The pointer stays good while the vector grows, because the vector holds unique_ptrs; it ends
    // with close_client().
    return clients_.back().get();
}

ssize_t Feed::read_client(Client* client, char* buffer, std::size_t size) {
    std::lock_guard lock(mutex_);
    if (client->cut) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (client->pending.empty()) {
        // Nothing until the next poll: the connection rests, and the poller
        // wakes it.
        client->suspended = true;
        // Flag and suspension are set under mutex_, so the poller can't add bytes between the test
        // for empty and the suspension and leave the stream asleep.
        MHD_suspend_connection(client->connection);
        return 0;
    }
    const std::size_t n = std::min(size, client->pending.size());
    std::memcpy(buffer, client->pending.data(), n);
    // What didn't fit stays for the next call: 50000 bytes pending and a buffer of 32768 leave
    // 17232.
    client->pending.erase(0, n);
    return static_cast<ssize_t>(n);
}

void Feed::close_client(Client* client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [client](const auto& open) { return open.get() == client; });
}

// Looks at the region's conditions in a poll that read it (`texts`, every
// field's) and gives the events of what changed: "liveness" when the region
// turned live or stale, "alarm" for each field whose alarm changed. Holds
// mutex_.
std::string Feed::follow_conditions(const std::vector<std::string>& texts, double now) {
    if (conditions_.empty()) return "";
    const bool first = !conditions_.looked();
    // Taken before look(), which overwrites both the liveness and the alarms; the comparison by
    // index below needs limited() to keep its order.
    const bool was_live = conditions_.live();
    std::vector<liveness::Alarm> were;
    for (const liveness::Conditions::Limited& field : conditions_.limited()) were.push_back(field.alarm);
    // The index is the field's distance from the start of tavoshm::fields, so `field` must be an
    // element of that array, not a copy.
    const auto text_of = [&](const tavoshm::Field& field) { return texts[&field - tavoshm::fields.data()]; };
    conditions_.look(now, text_of);

    const bool live = conditions_.live();
    std::string events;
    if (!conditions_.heartbeats().empty() && (first || live != was_live))
        events += event("liveness", live ? "{\"live\": true}" : "{\"live\": false}");
    for (std::size_t n = 0; n < conditions_.limited().size(); ++n) {
        const liveness::Conditions::Limited& field = conditions_.limited()[n];
        if (field.alarm == were[n]) continue;
        events += event("alarm", alarm_json(*field.entry, field.alarm));
        say(std::string(field.entry->name) + (field.alarm == liveness::Alarm::ok ? " is back within its limits"
                                                                     : std::string(" is in alarm: ") + liveness::name_of(field.alarm)));
    }
    say_liveness(now);
    return events;
}

// Logs the region's liveness when it changed, once a look can tell: a
// heartbeat needs its stale_after to be seen to move.
void Feed::say_liveness(double now) {
    if (conditions_.heartbeats().empty() || !conditions_.told(now)) return;
    const int live = conditions_.live() ? 1 : 0;
    if (live == liveness_said_) return;
    // From -1 the first message is a plain "is live"; after a stale spell it says "again".
    const bool again = liveness_said_ >= 0;
    liveness_said_ = live;
    if (live) return say(std::string("the region /shm_tavo is live") + (again ? " again" : ""));
    say("the region /shm_tavo is stale: " + conditions_.heartbeats().why_stale(now));
}

// The events that tell a new stream the conditions now: the liveness, and
// each field in alarm.
std::string Feed::conditions_events() const {
    std::string events;
    if (!conditions_.heartbeats().empty())
        events += event("liveness", conditions_.live() ? "{\"live\": true}" : "{\"live\": false}");
    for (const liveness::Conditions::Limited& field : conditions_.limited()) {
        if (field.alarm != liveness::Alarm::ok) events += event("alarm", alarm_json(*field.entry, field.alarm));
    }
    return events;
}

std::string limits_json(const fieldmap::Entry& entry) {
    std::string members;
    const std::pair<const char*, const fieldmap::MapNumber*> columns[] = {
        {"stale_after", &entry.stale_after}, {"low", &entry.low}, {"high", &entry.high},
        {"hysteresis", &entry.hysteresis}, {"deadband", &entry.deadband}};
    // The number's text goes out unquoted, so it must be valid JSON as it stands. Each member
    // begins with a comma and so must follow another one.
    for (const auto& [name, number] : columns)
        if (number->given) members.append(", \"").append(name).append("\": ").append(number->text);
    return members;
}

// Reads only its arguments and the settings, so a request handler can call it without mutex_. Each
// index in `which` must lie within the snapshot's texts.
std::string Feed::values_json(const Snapshot& snapshot, const std::vector<std::size_t>* which) const {
    std::string values, scaled;
    const auto add = [&](std::size_t n) {
        const tavoshm::Field& field = tavoshm::fields[n];
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a
        // temporary string built with operator+ here.
        std::string key = "\"";
        key += std::to_string(field.offset);
        key += "\": ";
        values += values.empty() ? "{" : ", ";
        values += key;
        values += escape::json_string(snapshot.texts[n]);
        const fieldmap::Entry* entry = settings_.map.by_offset(field.offset);
        if (entry && entry->has_scale) {
            scaled += scaled.empty() ? "{" : ", ";
            scaled += key;
            scaled += escape::json_string(fieldmap::scaled_text(*entry, snapshot.texts[n]));
        }
    };
    if (which) {
        for (const std::size_t n : *which) add(n);
    } else {
        for (std::size_t n = 0; n < snapshot.texts.size(); ++n) add(n);
    }
    // The first field added writes the opening brace; where none was added it is written here, so
    // that an object without members comes out as {}. The time is in milliseconds.
    return "{\"time\": " + std::to_string(snapshot.t_us / 1000) + ", \"values\": " + (values.empty() ? "{" : values) +
           "}, \"scaled\": " + (scaled.empty() ? "{" : scaled) + "}}";
}

}  // namespace http
