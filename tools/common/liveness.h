// What the map's heartbeats and limits say of the region: whether it is
// live (every heartbeat changed within its stale_after) and which values
// are in alarm (past low or high, until back past the hysteresis). Every
// front end asks these, so that each says the same.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "field_map.h"
#include "report.h"

namespace liveness {

enum class Alarm { ok, low, high };

// "ok", "low" or "high".
const char* name_of(Alarm alarm);

// The alarm of a displayed (scaled) value: above high or below low; where
// `last` is an alarm, it holds until the value is back past the hysteresis.
Alarm alarm_of(const fieldmap::Entry& entry, double displayed, Alarm last = Alarm::ok);

// The alarm of a field's value text as the library gives it, scaled; ok for
// a field without limits, a text field and a value that is no number (nan).
Alarm alarm_of_text(const fieldmap::Entry& entry, std::string_view value_text, Alarm last = Alarm::ok);

// Gives a field's value text now.
using ValueRead = std::function<std::string(const tavoshm::Field&)>;

// The heartbeats of a map (its fields with stale_after) and when each was
// last seen to change. A heartbeat counts as changed only once a look has
// seen it differ from the look before: until then the region is not live.
class Heartbeats {
public:
    explicit Heartbeats(const fieldmap::FieldMap& map);

    struct Beat {
        const fieldmap::Entry* entry;
        std::string text;                                           // at the last look
        double changed_s = -std::numeric_limits<double>::infinity();  // monotonic seconds
    };

    bool empty() const { return beats_.empty(); }
    const std::vector<Beat>& beats() const { return beats_; }

    // Looks at every heartbeat at monotonic time `now_s`.
    void look(double now_s, const ValueRead& read);

    // Whether every heartbeat changed within its stale_after of `now_s`.
    bool live(double now_s) const;

    // Seconds since the beat last changed; infinity while it never has.
    static double age(const Beat& beat, double now_s) { return now_s - beat.changed_s; }

    // The longest stale_after: how long a look must last to tell.
    double longest_stale_after() const;

    // Which heartbeat stands still at `now_s`, and for how long ("demo.tick
    // did not change for 2.1 s", "... was not yet seen to change"); "" while
    // the region is live.
    std::string why_stale(double now_s) const;

private:
    std::vector<Beat> beats_;
    bool looked_ = false;
};

// Monotonic seconds, as Heartbeats takes them.
using report::now_s;

// The region's conditions as a front end that runs for long follows them:
// its liveness, and each limited field's alarm with its hysteresis, from a
// look at every poll.
class Conditions {
public:
    explicit Conditions(const fieldmap::FieldMap& map);

    struct Limited {
        const fieldmap::Entry* entry;
        Alarm alarm = Alarm::ok;
    };

    // Looks at the heartbeats and the limited fields at `now_s`: true when
    // the liveness or an alarm changed since the look before (the first
    // look counts as a change).
    bool look(double now_s, const ValueRead& read);

    bool live() const { return live_; }
    // Whether a look was made, and whether looks lasted long enough to tell
    // a region that is not live: each heartbeat had its stale_after to move.
    bool looked() const { return first_look_s_ >= 0; }
    bool told(double now_s) const { return looked() && now_s - first_look_s_ >= beats_.longest_stale_after(); }
    const Heartbeats& heartbeats() const { return beats_; }
    const std::vector<Limited>& limited() const { return limited_; }
    bool empty() const { return beats_.empty() && limited_.empty(); }

private:
    Heartbeats beats_;
    std::vector<Limited> limited_;
    bool live_ = true;
    double first_look_s_ = -1;
};

}  // namespace liveness

namespace liveness {

// The families every front end that exports the region's state gives them
// under, and the Prometheus rules of `tavoshm map rules` ask for.
inline constexpr char live_metric[] = "tavoshm_live";                         // 1 live, 0 stale
inline constexpr char heartbeat_age_metric[] = "tavoshm_heartbeat_age_seconds";  // {name}
inline constexpr char alarm_metric[] = "tavoshm_alarm";                       // {name, limit}: 1 in alarm

}  // namespace liveness
