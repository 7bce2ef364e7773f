// The bridge's loop: polls the region, publishes what changed, keeps the
// status topic true, takes writes when allowed, and stops on SIGINT,
// SIGTERM or SIGHUP with its status "offline". It waits for the region without
// creating it, and once attached checks at every interval that the region's
// name still leads to the object it mapped, at its full size: when not, it
// publishes status "stale", refuses writes and ends with exit status 1, so
// that its supervisor starts it again on the publisher's new object.
#pragma once

#include <signal.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"
#include "named_fields.h"
#include "notices.h"
#include "region_state.h"
#include "mqtt_settings.h"
#include "values.h"
#include "write_topics.h"

namespace bridge {

class Bridge {
public:
    explicit Bridge(Settings settings);
    // Runs until stopped; returns the exit status.
    int run();

private:
    void say_shared_object_ids() const;
    int remove_discovery(const sigset_t& stop_signals);
    void start_session();
    bool is_own_discovery(std::string_view topic) const;
    void take_discovery(std::string_view topic, std::string_view payload, bool retained);
    void poll();
    // Whether the region may be read now: attached and still live, or
    // attached by this call once it is ready. Notes a stale region.
    bool region_usable();
    bool attach();
    void set_status(const char* status);
    void publish_snapshot();
    void take_write(std::string_view topic, std::string_view payload, bool retained);
    int wait_ms() const;

    Settings settings_;
    Values values_;
    Link link_;   // after settings_, which it refers to
    Notices notices_;

    std::vector<std::string> field_topics_;
    std::vector<Retained> discovery_;   // Home Assistant's configs, sent at each new session
    std::set<std::string> discovery_topics_;   // theirs
    std::string discovery_filter_;      // every config topic of this device
    const std::string status_topic_, snapshot_topic_, write_topic_, sys_write_topic_;
    std::string status_sent_;
    region_state::Mapped mapped_;
    bool attached_ = false, stale_ = false;
    double next_poll_s_ = 0, next_snapshot_s_ = 0, next_attach_s_ = 0;
};

}  // namespace bridge
