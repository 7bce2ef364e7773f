// The bridge's loop (bridge.h).
#include "bridge.h"

#include <mosquitto.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <utility>

#include "args.h"
#include "escape.h"
#include "stop_signals.h"
#include "write_topics.h"

namespace bridge {
namespace {

constexpr char online[] = "online";
constexpr char offline[] = "offline";
constexpr char no_region[] = "no-region";
constexpr char stale[] = "stale";

// After a library call that found the object ready and still failed (the
// library's line says why), the next attempt waits this long: the library
// writes its line at every attempt.
constexpr double attach_retry_s = 10;

// The longest the loop waits in one step: a stop request is seen within it,
// and libmosquitto keeps its keepalive going.
constexpr int longest_wait_ms = 250;

// Whether one of the stop signals (blocked, so that none kills the bridge
// before its last word) has come.
bool stop_requested(const sigset_t& stop_signals) {
    const timespec none{};
    return sigtimedwait(&stop_signals, nullptr, &none) > 0;
}

}  // namespace

Bridge::Bridge(Settings settings)
    : settings_(std::move(settings)),
      values_(settings_.fields),
      watch_(settings_.map, settings_.fields),
      deadbands_(settings_.map, values_, settings_.refresh_s),
      status_topic_(settings_.prefix + "/status"),
      snapshot_topic_(settings_.prefix + "/snapshot"),
      write_topic_(settings_.prefix + "/write/"),
      sys_write_topic_(settings_.prefix + "/sys-write/") {
    for (const tavoshm::Field* field : settings_.fields)
        field_topics_.push_back(field_topic(settings_.prefix, settings_.map, *field));
    if (!settings_.ha_discovery) return;
    discovery_ = discovery_configs({settings_.ha_prefix, settings_.prefix, TAVOSHM_TOOL_VERSION,
                                    settings_.allow_writes},
                                   settings_.map, settings_.fields);
    for (const Retained& config : discovery_) discovery_topics_.insert(config.topic);
    discovery_filter_ = settings_.ha_prefix + "/+/" + node_id(settings_.prefix) + "/+/config";
    say_shared_object_ids();
}

// Names the names that would share an object id, and the ids they have.
void Bridge::say_shared_object_ids() const {
    const std::map<std::string, std::string> ids = object_ids(settings_.map);
    std::map<std::string, std::vector<std::string>> sharing;   // the id a name would have had: the names
    for (const auto& [name, object] : ids) {
        std::string plain = name;
        std::replace(plain.begin(), plain.end(), '.', '_');
        sharing[plain].push_back(name);
    }
    for (const auto& [plain, names] : sharing) {
        if (names.size() < 2) continue;
        std::string listed;
        for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name + " " + ids.at(name);
        say("discovery: " + std::to_string(names.size()) + " names would share the object id " + plain +
            "; their ids: " + listed);
    }
}

int Bridge::run() {
    // Blocked first: a stop signal that comes at any time after this is
    // taken in the loop, and the bridge still says its last word.
    const sigset_t stop_signals = cli::block_stop_signals();
    // A broker that goes away mid-write is a lost connection, not a death.
    signal(SIGPIPE, SIG_IGN);
    // A removal run beside a running bridge leaves its status alone: no
    // last will, no last word. Its clears go at QoS 1 at least, so that it
    // exits only once the broker has taken them: with QoS 0 a subscriber
    // that comes just after could still be sent the old configs.
    if (settings_.ha_remove) settings_.qos = std::max(settings_.qos, 1);
    const bool opened =
        settings_.ha_remove ? link_.open(settings_, "", "") : link_.open(settings_, status_topic_, offline);
    // libmosquitto keeps its own copy; this one goes.
    explicit_bzero(settings_.password.data(), settings_.password.size());
    if (!opened) return cli::exit_failed;
    if (settings_.ha_remove) return remove_discovery(stop_signals);
    link_.receive([this](std::string_view topic, std::string_view payload, bool retained) {
        if (is_own_discovery(topic)) take_discovery(topic, payload, retained);
        else take_write(topic, payload, retained);
    });
    say("publishing " + std::to_string(values_.size()) + " fields of /shm_tavo every " +
        std::to_string(settings_.interval_ms) + " ms to " + settings_.host + ":" + std::to_string(settings_.port) +
        " under " + settings_.prefix + (settings_.allow_writes ? "; writes allowed" : "; writes off"));

    while (!stop_requested(stop_signals) && !stale_) {
        link_.step(wait_ms());
        if (!link_.refusal().empty()) {
            say(link_.refusal());
            return cli::exit_failed;
        }
        if (link_.take_new_session()) start_session();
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

// --ha-discovery-remove: one session that clears the configs and touches
// nothing else (no region, no status), then stops.
int Bridge::remove_discovery(const sigset_t& stop_signals) {
    while (!stop_requested(stop_signals)) {
        link_.step(longest_wait_ms);
        if (!link_.refusal().empty()) {
            say(link_.refusal());
            return cli::exit_failed;
        }
        if (!link_.take_new_session()) continue;
        for (const Retained& config : discovery_)
            if (!link_.publish(config.topic, "", true)) notices_.failure("discovery", "can't clear " + config.topic);
        link_.close("", "");
        say("cleared " + std::to_string(discovery_.size()) + " discovery configs under " + settings_.ha_prefix);
        return cli::exit_ok;
    }
    link_.close("", "");
    say("stopped before the configs were cleared");
    return cli::exit_failed;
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
    deadbands_.forget_published();
    watch_.forget_published();
    status_sent_.clear();
    if (settings_.allow_writes)
        for (const std::string& filter : {write_topic_ + "+", sys_write_topic_ + "+"})
            if (!link_.subscribe(filter)) notices_.failure("subscribe", "can't subscribe to " + filter);
    next_poll_s_ = now_s();
    next_snapshot_s_ = now_s() + settings_.snapshot_s;
    for (const Retained& config : discovery_)
        if (!link_.publish(config.topic, config.payload, true))
            notices_.failure("discovery", "can't publish " + config.topic);
    // The configs that the broker still keeps for this device come back
    // retained: those this run does not publish are cleared (take_discovery).
    if (settings_.ha_discovery && !link_.subscribe(discovery_filter_, true))
        notices_.failure("subscribe", "can't subscribe to " + discovery_filter_);
}

bool Bridge::is_own_discovery(std::string_view topic) const {
    bool matches = false;
    return settings_.ha_discovery &&
           mosquitto_topic_matches_sub(discovery_filter_.c_str(), std::string(topic).c_str(), &matches) ==
               MOSQ_ERR_SUCCESS &&
           matches;
}

// A config of this device that the broker kept: cleared unless this run
// publishes it. Only what comes retained counts; the bridge's own configs
// come back live.
void Bridge::take_discovery(std::string_view topic, std::string_view payload, bool retained) {
    if (!retained || payload.empty() || discovery_topics_.contains(std::string(topic))) return;
    const std::string gone(topic);
    if (link_.publish(gone, "", true)) say("cleared the discovery config " + escape::for_terminal(gone) +
                                           ", which names no field this bridge publishes");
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
    publish_changes(now);
    follow_conditions(now);
}

// Each field that changed since it was last published, unless its deadband
// holds it back.
void Bridge::publish_changes(double now) {
    for (std::size_t n = 0; n < values_.size(); ++n) {
        if (!values_.changed(n) || !deadbands_.due(n, values_, now)) continue;
        if (!link_.publish(field_topics_[n], values_.text(n), true)) continue;
        values_.mark_published(n);
        deadbands_.mark_published(n, values_, now);
    }
}

// The status and the alarm topics after a poll: "online" while the map's
// heartbeats move, "stale" once a look can tell that one stands still
// (until then the status stays as it was: a region frozen before the bridge
// started never shows online).
void Bridge::follow_conditions(double now) {
    if (!watch_.look(values_, now)) return;
    watch_.publish_alarms(settings_.prefix, [this](const std::string& topic, const std::string& payload) {
        return link_.publish(topic, payload, true);
    });
    if (watch_.live()) {
        if (std::exchange(said_stale_, false)) notices_.change("the region /shm_tavo is live again; status online");
        set_status(online);
    } else if (watch_.told(now)) {
        if (!std::exchange(said_stale_, true))
            notices_.change("the region /shm_tavo is stale: " + watch_.why_stale(now) + "; status stale, writes refused");
        set_status(stale);
    }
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
    if (now_s() < next_attach_s_) {
        set_status(no_region);   // also to a broker first met since the attempt
        return false;
    }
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
    } else if (!watch_.live()) {
        // A publisher that stands still would not take the value either.
        result = "error: the region /shm_tavo is stale (" + watch_.why_stale(now_s()) + "); nothing written";
    } else {
        result = write_addressed(settings_.map_path.empty() ? nullptr : &settings_.map, *target, payload);
    }
    link_.publish(std::string(topic) + "/result", result, false);
    say("write " + escape::for_terminal(topic) + ": " + result);
}

}  // namespace bridge
