// The region's conditions as the bridge publishes them, by liveness.h's
// rules: whether the region is live (for PREFIX/status, and writes refused
// while it is stale), PREFIX/alarm/NAME "high", "low" or "ok" for each
// limited field of the map, and the deadbands that hold back a numeric
// field's small moves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "field_map.h"
#include "field_texts.h"
#include "liveness.h"
#include "values.h"

namespace bridge {

class Watch {
public:
    // `published`: the fields the bridge publishes (ascending), whose texts
    // come from its Values; the map's other heartbeats and limited fields
    // are read here.
    Watch(const fieldmap::FieldMap& map, const std::vector<const tavoshm::Field*>& published);

    bool empty() const { return conditions_.empty(); }

    // Looks at the conditions after `values` were read; false when the
    // fields read here could not be.
    bool look(const Values& values, double now_s);

    // Whether the region counts as live: every heartbeat seen to change
    // within its stale_after (always, without heartbeats).
    bool live() const { return conditions_.heartbeats().empty() || (conditions_.looked() && conditions_.live()); }
    // Whether looks lasted long enough to tell a region that is not live:
    // until then a heartbeat may not yet have had its time to move.
    bool told(double now_s) const { return conditions_.told(now_s); }
    // Which heartbeat stands still, and for how long: "" while live.
    std::string why_stale(double now_s) const;

    // Publishes PREFIX/alarm/NAME for each limited field whose alarm
    // differs from the one last published; `publish` says whether it went.
    using Publish = std::function<bool(const std::string& topic, const std::string& payload)>;
    void publish_alarms(const std::string& prefix, const Publish& publish);
    // A new session begins with no alarm published.
    void forget_published();

private:
    std::string text_of(const tavoshm::Field& field) const;

    liveness::Conditions conditions_;
    const std::vector<const tavoshm::Field*>& published_;
    const Values* values_ = nullptr;            // during look()
    field_texts::FieldTexts own_;                    // the watched fields that are not published
    std::vector<std::string> alarms_sent_;      // by Conditions::limited(), "" for none
};

// A field with a deadband goes out only when its displayed value moved by
// more than the deadband since it last went out, or when it changed and
// went out `refresh_s` ago or longer.
class Deadbands {
public:
    Deadbands(const fieldmap::FieldMap& map, const Values& values, double refresh_s);

    // Whether field n of the values, changed since it last went out, goes now.
    bool due(std::size_t n, const Values& values, double now_s) const;
    void mark_published(std::size_t n, const Values& values, double now_s);
    void forget_published();

private:
    struct Band {
        const fieldmap::Entry* entry = nullptr;   // null: no deadband
        double sent = 0;                          // displayed value last published
        bool has_sent = false;
        double sent_s = 0;
    };
    std::vector<Band> bands_;
    double refresh_s_;
};

}  // namespace bridge
