// The region's conditions on MQTT (conditions_topics.h).
#include "conditions_topics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bridge {
namespace {

// Turns each poll's values into alarm messages, and decides whether a changed number has moved
// enough to be sent. Watch::look feeds the conditions with texts from the published values, or
// from its own read for watched fields that aren't published; publish_alarms then sends the states
// that differ from those last sent. Deadbands keeps the displayed value and time of each field's
// last message: due is asked before a publish, mark_published called once it succeeded. Both
// forget what was sent at a new session, so that it goes out again.
bool has_limits(const fieldmap::Entry& entry) { return entry.low.given || entry.high.given; }

// The watched fields (heartbeats, limited fields) that `published` lacks.
std::vector<const tavoshm::Field*> unpublished_watched(const fieldmap::FieldMap& map,
                                                       const std::vector<const tavoshm::Field*>& published) {
    std::vector<const tavoshm::Field*> fields;
    // `published` must be in ascending pointer order: the binary search here and the one in
    // text_of both depend on it.
    for (const fieldmap::Entry& entry : map.entries())
        if ((entry.stale_after.given || has_limits(entry)) &&
            !std::binary_search(published.begin(), published.end(), entry.field))
            fields.push_back(entry.field);
    return fields;
}

// The displayed value of a field's text; nan for one that is no number.
double displayed(const fieldmap::Entry& entry, const std::string& text) {
    const std::string shown = fieldmap::scaled_text(entry, text);
    char* end = nullptr;
    const double value = std::strtod(shown.c_str(), &end);
    // The number must take up the whole text: 12.5 passes, while 12.5x or an empty text gives nan.
    return end == shown.c_str() || *end != '\0' ? std::nan("") : value;
}

}  // namespace

Watch::Watch(const fieldmap::FieldMap& map, const std::vector<const tavoshm::Field*>& published)
    : conditions_(map), published_(published), own_(unpublished_watched(map, published)),
      alarms_sent_(conditions_.limited().size()) {}

std::string Watch::text_of(const tavoshm::Field& field) const {
    const auto found = std::lower_bound(published_.begin(), published_.end(), &field);
    // The position in published_ is also the index into the values, so both must come from the
    // same list of fields in the same order.
    if (found != published_.end() && *found == &field) return values_->text(found - published_.begin());
    for (std::size_t n = 0; n < own_.size(); ++n)
        if (&own_.field(n) == &field) return own_.text(n);
    return "";
}

bool Watch::look(const Values& values, double now) {
    if (empty()) return true;
    // A failed read returns before the conditions see anything, so the caller leaves status and
    // alarms as they were.
    if (own_.size() && !own_.read()) return false;
    // text_of reads through this pointer, which is set only while the conditions take their look.
    values_ = &values;
    conditions_.look(now, [this](const tavoshm::Field& field) { return text_of(field); });
    values_ = nullptr;
    return true;
}

std::string Watch::why_stale(double now) const {
    if (live()) return "";
    const std::string why = conditions_.heartbeats().why_stale(now);
    return why.empty() ? "a heartbeat stands still" : why;
}

void Watch::publish_alarms(const std::string& prefix, const Publish& publish) {
    for (std::size_t n = 0; n < conditions_.limited().size(); ++n) {
        const liveness::Conditions::Limited& field = conditions_.limited()[n];
        const std::string alarm = liveness::name_of(field.alarm);
        // The slot changes only after a successful publish, so a failed one is tried again at the
        // next call.
        if (alarm != alarms_sent_[n] && publish(prefix + "/alarm/" + std::string(field.entry->name), alarm))
            alarms_sent_[n] = alarm;
    }
}

void Watch::forget_published() { std::fill(alarms_sent_.begin(), alarms_sent_.end(), std::string()); }

Deadbands::Deadbands(const fieldmap::FieldMap& map, const Values& values, double refresh_s)
    : bands_(values.size()), refresh_s_(refresh_s) {
    for (std::size_t n = 0; n < values.size(); ++n) {
        const fieldmap::Entry* entry = map.by_offset(values.field(n).offset);
        // A band left without an entry never holds its field back.
        if (entry && entry->deadband.given && entry->field->kind != tavoshm::Kind::text) bands_[n].entry = entry;
    }
}

bool Deadbands::due(std::size_t n, const Values& values, double now) const {
    const Band& band = bands_[n];
    if (!band.entry || !band.has_sent || now - band.sent_s >= refresh_s_) return true;
    // The distance is from the value last sent, not last read, so a slow drift still gets out:
    // with a deadband of 0.5 and 20.0 sent, 20.5 is held back and 20.6 goes.
    const double value = displayed(*band.entry, values.text(n));
    // A value that is no number (nan, or a text) goes out as it comes.
    return std::isnan(value) || std::isnan(band.sent) || std::fabs(value - band.sent) > band.entry->deadband.value;
}

void Deadbands::mark_published(std::size_t n, const Values& values, double now) {
    Band& band = bands_[n];
    if (!band.entry) return;
    band.sent = displayed(*band.entry, values.text(n));
    band.has_sent = true;
    band.sent_s = now;
}

void Deadbands::forget_published() {
    // Clearing the flag is enough, as due tests it before it looks at the old value or time.
    for (Band& band : bands_) band.has_sent = false;
}

}  // namespace bridge
