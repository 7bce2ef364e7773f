// The map's heartbeats and limits in the tool: the marks of values in
// alarm, the look that tells a live region from a stale one, and the
// Prometheus rules that alert on both.
#pragma once

#include <string>

#include "field_map.h"
#include "liveness.h"

namespace conditions {

// " HIGH" or " LOW" behind a named field's value in alarm, else "".
std::string alarm_mark(const fieldmap::Entry& entry, const std::string& value_text);

// `, "alarm": "high"` (or "low", or null) for an entry with limits, else "".
std::string alarm_member(const fieldmap::Entry& entry, const std::string& value_text);

// Looks at the map's heartbeats until each has moved, at most its
// stale_after: the heartbeats as last seen, and when the look began.
struct Look {
    liveness::Heartbeats beats;
    double began_s;
    double ended_s;
};
Look look_at_heartbeats(const fieldmap::FieldMap& map, const liveness::ValueRead& read);

// Says on stderr that the region is stale, naming each heartbeat that did
// not move: false when it is live (or the map has no heartbeats).
bool say_if_stale(const Look& look);

// Prints status's lines of the look: live or stale, each heartbeat's age.
void print_liveness(const Look& look);

// Prints Prometheus alerting rules for the map: the region stale, and each
// limit of each field, on the families tavoshm-http serves.
void print_rules(const fieldmap::FieldMap& map, const std::string& map_path);

}  // namespace conditions
