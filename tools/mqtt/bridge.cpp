// The bridge's loop (bridge.h).
#include "bridge.h"

#include <signal.h>
#include <string.h>

#include <algorithm>

#include "args.h"
#include "escape.h"
#include "write_topics.h"
#include "writes.h"

namespace bridge {
namespace {

using writes::Writer;
using writes::write_message;

constexpr char online[] = "online";
constexpr char offline[] = "offline";
constexpr char no_region[] = "no-region";
constexpr char stale[] = "stale";

// After a library call that found the object ready and still failed (the
// library's line says why), the next attempt waits this long: the library
// writes its line at every attempt.
constexpr double attach_retry_s = 10;

// The longest the loop waits in one step: a stop request is seen at once,
// and libmosquitto keeps its keepalive going.
constexpr int longest_wait_ms = 250;

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

void handle_signals() {
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A broker that goes away mid-write is a lost connection, not a death.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

Bridge::Bridge(Settings settings)
    : settings_(std::move(settings)),
      values_(settings_.fields),
      status_topic_(settings_.prefix + "/status"),
      snapshot_topic_(settings_.prefix + "/snapshot"),
      write_topic_(settings_.prefix + "/write/"),
      sys_write_topic_(settings_.prefix + "/sys-write/") {
    for (const tavoshm::Field* field : settings_.fields)
        field_topics_.push_back(field_topic(settings_.prefix, settings_.map, *field));
    if (settings_.ha_discovery)
        discovery_ = discovery_configs({settings_.ha_prefix, settings_.prefix, TAVOSHM_TOOL_VERSION,
                                        settings_.allow_writes, settings_.ha_remove},
                                       settings_.map, settings_.fields);
}

int Bridge::run() {
    const bool opened = link_.open(settings_, status_topic_, offline);
    // libmosquitto keeps its own copy; this one goes.
    explicit_bzero(settings_.password.data(), settings_.password.size());
    if (!opened) return cli::exit_failed;
    link_.receive([this](std::string_view topic, std::string_view payload, bool retained) {
        take_write(topic, payload, retained);
    });
    handle_signals();
    say("publishing " + std::to_string(values_.size()) + " fields of /shm_tavo every " +
        std::to_string(settings_.interval_ms) + " ms to " + settings_.host + ":" + std::to_string(settings_.port) +
        " under " + settings_.prefix + (settings_.allow_writes ? "; writes allowed" : "; writes off"));

    while (!stop_requested && !stale_) {
        link_.step(wait_ms());
        if (!link_.refusal().empty()) {
            say(link_.refusal());
            return cli::exit_failed;
        }
        if (link_.take_new_session()) {
            start_session();
            if (settings_.ha_remove) break;   // its whole job, done
        }
        const double now = now_s();
        if (now >= next_poll_s_) poll();
        if (!stale_ && link_.up() && settings_.snapshot_s && now >= next_snapshot_s_) publish_snapshot();
    }
    const bool said_status = link_.close(status_topic_, stale_ ? stale : offline);
    if (stale_) {
        say(std::string("stopped with exit status 1") + (said_status ? "; status stale" : "") +
            ": start the bridge again to serve the new object");
        return cli::exit_failed;
    }
    say(said_status ? "stopped; status offline" : "stopped, not connected to the broker");
    return cli::exit_ok;
}

int Bridge::wait_ms() const {
    double next = next_poll_s_;
    if (settings_.snapshot_s) next = std::min(next, next_snapshot_s_);
    const int until = static_cast<int>((next - now_s()) * 1000) + 1;
    return std::clamp(until, 0, longest_wait_ms);
}

// Everything again, as a new session (the broker's, or a new broker's)
// may have lost what was published before.
void Bridge::start_session() {
    values_.forget_published();
    status_sent_.clear();
    if (settings_.allow_writes)
        for (const std::string& filter : {write_topic_ + "+", sys_write_topic_ + "+"})
            if (!link_.subscribe(filter)) notices_.failure("subscribe", "can't subscribe to " + filter);
    next_poll_s_ = now_s();
    next_snapshot_s_ = now_s() + settings_.snapshot_s;
    for (const Retained& config : discovery_)
        if (!link_.publish(config.topic, config.payload, true))
            notices_.failure("discovery", "can't publish " + config.topic);
    if (settings_.ha_remove) say("cleared " + std::to_string(discovery_.size()) + " discovery configs under " +
                                 settings_.ha_prefix);
}

void Bridge::poll() {
    const double now = now_s();
    next_poll_s_ += settings_.interval_ms / 1000.0;
    if (next_poll_s_ < now) next_poll_s_ = now + settings_.interval_ms / 1000.0;
    if (!region_usable()) return;
    // While the last poll's messages still wait for the socket, a new round
    // would only pile up: skip it, and the next one sends what changed. A
    // link that is down gets nothing.
    if (!link_.up() || link_.busy()) return;
    if (!values_.read()) return;   // attached: the object was checked just now
    for (std::size_t n = 0; n < values_.size(); ++n)
        if (values_.changed(n) && link_.publish(field_topics_[n], values_.text(n), true)) values_.mark_published(n);
    set_status(online);
}

bool Bridge::region_usable() {
    if (stale_) return false;
    if (!attached_) return attach();
    const region_state::State state = mapped_.check();
    if (state == region_state::State::live) return true;
    stale_ = true;
    say(region_state::what_happened(state) + "; status stale, writes refused, stopping");
    return false;
}

// The first library call, only once stat shows the object ready: a call on a
// missing object would create it, empty, in the publisher's way.
bool Bridge::attach() {
    std::string why;
    if (!region_state::ready(why)) {
        notices_.failure("region", "waiting for the region /shm_tavo: " + why + "; status " + no_region +
                                       ", looking every " + std::to_string(settings_.interval_ms) + " ms");
        set_status(no_region);
        return false;
    }
    if (now_s() < next_attach_s_) return false;
    if (!values_.read()) {
        next_attach_s_ = now_s() + attach_retry_s;
        notices_.failure("region", "the region /shm_tavo can't be attached (the line above says why); status " +
                                       std::string(no_region) + ", trying again every " +
                                       std::to_string(static_cast<int>(attach_retry_s)) + " s");
        set_status(no_region);
        return false;
    }
    attached_ = true;
    mapped_.find();
    static const std::string truncated =
        std::string(report::program()) + ": " + region_state::what_happened(region_state::State::shrunk) + "; stopped\n";
    mapped_.stop_on_bus_error(truncated.c_str());
    notices_.change("the region /shm_tavo is attached; publishing its fields");
    return true;
}

void Bridge::set_status(const char* status) {
    if (status_sent_ != status && link_.publish(status_topic_, status, true)) status_sent_ = status;
}

void Bridge::publish_snapshot() {
    next_snapshot_s_ = now_s() + settings_.snapshot_s;
    const std::string json = values_.snapshot_json();
    if (!json.empty()) link_.publish(snapshot_topic_, json, true);
}

// With a map, a write by name, or one by offset that reaches only fields the
// map marks writable.
std::string Bridge::map_write(const Addressed& target, std::string_view payload) const {
    if (settings_.map_path.empty()) return write_message(target.writer, target.offset, payload);
    const bool named = !target.offset.empty() && target.offset[0] >= 'a' && target.offset[0] <= 'z';
    if (named && target.writer == Writer::bank) return write_named(settings_.map, target.offset, payload);
    return write_message(target.writer, target.offset, payload, &settings_.map);
}

void Bridge::take_write(std::string_view topic, std::string_view payload, bool retained) {
    const std::optional<Addressed> target = addressed(settings_.prefix, topic);
    if (!target) return;
    std::string result;
    if (retained) {
        // Retained, it would act again at every new session, long after it
        // was sent.
        result = "error: retained message ignored; a write acts only when sent (clear it with an empty retained "
                 "message)";
    } else if (!region_usable()) {
        // Never into an object that the publisher no longer reads, and never
        // through a call that would create a missing one.
        result = stale_ ? "error: the region /shm_tavo was replaced or truncated since the bridge attached; "
                          "nothing written"
                        : "2";
    } else {
        result = map_write(*target, payload);
    }
    link_.publish(std::string(topic) + "/result", result, false);
    say("write " + escape::for_terminal(topic) + ": " + result);
}

}  // namespace bridge
