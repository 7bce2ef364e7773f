// The region's liveness and its values' alarms (liveness.h).
#include "liveness.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace liveness {

const char* name_of(Alarm alarm) {
    switch (alarm) {
    case Alarm::low: return "low";
    case Alarm::high: return "high";
    case Alarm::ok: break;
    }
    return "ok";
}

// Both comparisons are strict, so a value equal to a limit raises no alarm. With high 80 and
// hysteresis 5, 80.1 raises the alarm, 76 keeps it if `last` was high, and 75 clears it. Without a
// hysteresis, `back` is 0 and `last` makes no difference.
Alarm alarm_of(const fieldmap::Entry& entry, double displayed, Alarm last) {
    const double back = entry.hysteresis.value;
    if (entry.high.given && (displayed > entry.high.value || (last == Alarm::high && displayed > entry.high.value - back)))
        return Alarm::high;
    if (entry.low.given && (displayed < entry.low.value || (last == Alarm::low && displayed < entry.low.value + back)))
        return Alarm::low;
    return Alarm::ok;
}

Alarm alarm_of_text(const fieldmap::Entry& entry, std::string_view value_text, Alarm last) {
    if (!entry.low.given && !entry.high.given) return Alarm::ok;
    const std::string shown = fieldmap::scaled_text(entry, value_text);
    char* end = nullptr;
    const double displayed = std::strtod(shown.c_str(), &end);
    // The whole text must parse as a number. strtod also accepts "nan", hence the separate test.
    // Returning ok here also drops an alarm held in `last`.
    if (end == shown.c_str() || *end != '\0' || std::isnan(displayed)) return Alarm::ok;
    return alarm_of(entry, displayed, last);
}

// Each beat keeps a pointer into the map's entries, so the map must outlive this object. A change
// time of minus infinity makes the age infinite, beyond any stale_after.
Heartbeats::Heartbeats(const fieldmap::FieldMap& map) {
    for (const fieldmap::Entry& entry : map.entries())
        if (entry.stale_after.given) beats_.push_back({&entry, "", -std::numeric_limits<double>::infinity()});
}

void Heartbeats::look(double now, const ValueRead& read) {
    for (Beat& beat : beats_) {
        std::string text = read(*beat.entry->field);
        // The first look has only the empty starting text to compare with, so it records texts but
        // counts no change.
        if (looked_ && text != beat.text) beat.changed_s = now;
        beat.text = std::move(text);
    }
    looked_ = true;
}

// A map without heartbeats is live, as all_of is true of an empty list.
bool Heartbeats::live(double now) const {
    return std::all_of(beats_.begin(), beats_.end(),
                       [&](const Beat& beat) { return age(beat, now) <= beat.entry->stale_after.value; });
}

double Heartbeats::longest_stale_after() const {
    double longest = 0;
    for (const Beat& beat : beats_) longest = std::max(longest, beat.entry->stale_after.value);
    return longest;
}

std::string Heartbeats::why_stale(double now) const {
    for (const Beat& beat : beats_) {
        const double age = Heartbeats::age(beat, now);
        // The same test as in live(), so the two agree; the first stale beat in layout order is
        // reported.
        if (age <= beat.entry->stale_after.value) continue;
        if (std::isinf(age)) return std::string(beat.entry->name) + " was not yet seen to change";
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", age);
        return std::string(beat.entry->name) + " did not change for " + seconds + " s";
    }
    return "";
}

Conditions::Conditions(const fieldmap::FieldMap& map) : beats_(map) {
    for (const fieldmap::Entry& entry : map.entries())
        if (entry.low.given || entry.high.given) limited_.push_back({&entry});
}

bool Conditions::look(double now, const ValueRead& read) {
    // Taken before first_look_s_ is set, since looked() turns true with it.
    bool changed = !looked();
    if (!looked()) first_look_s_ = now;
    beats_.look(now, read);
    // Not live until every heartbeat was seen to move: a region frozen
    // before the front end started never passes as live.
    const bool live = beats_.live(now);
    changed |= live != std::exchange(live_, live);
    for (Limited& field : limited_) {
        // The stored alarm goes in as `last` before exchange replaces it.
        const Alarm alarm = alarm_of_text(*field.entry, read(*field.entry->field), field.alarm);
        changed |= alarm != std::exchange(field.alarm, alarm);
    }
    return changed;
}

}  // namespace liveness
