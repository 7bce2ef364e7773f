// The bridge with a field map: a named field's topics are PREFIX/field/NAME
// and PREFIX/write/NAME, only fields the map marks writable take writes, and
// Home Assistant learns the named numeric fields from retained discovery
// configs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "field_map.h"
#include "region_map.h"
#include "write_topics.h"

namespace bridge {

// PREFIX/field/NAME for a named field, PREFIX/field/OFFSET for another.
std::string field_topic(const std::string& prefix, const fieldmap::FieldMap& map, const tavoshm::Field& field);

// A write that came on PREFIX/write/LEVEL or PREFIX/sys-write/LEVEL. With
// a map, LEVEL on write/ may be a name (write_named), and a write by offset
// reaches only fields the map marks writable; sys-write/ takes offsets
// only. Returns the result text.
std::string write_addressed(const fieldmap::FieldMap* map, const Addressed& target, std::string_view payload);

// A write to a named field: the payload is a value as `tavoshm set` takes
// it, scaled. Returns the writer's status ("0", "2") or "error: ...".
std::string write_named(const fieldmap::FieldMap& map, std::string_view name, std::string_view payload);

struct Retained {
    std::string topic, payload;
};

// A topic level and id of the letters, digits, _ and - that discovery
// takes: the bridge's prefix with any other character as _.
std::string node_id(const std::string& prefix);

// Each named number's object id (in its config topic and unique_id), by
// name: its name with _ for each dot, as it has always been; where two
// names would share one (a.b and a_b), the name with dots takes - for them
// instead (a-b), which no other name can give.
std::map<std::string, std::string> object_ids(const fieldmap::FieldMap& map);

// The units that give a sensor a device class, for --help:
// "temperature °C, °F, K; voltage V, mV; ...".
std::string device_class_units();

// Home Assistant's discovery configs for the named numeric fields among
// `fields`: a sensor each, with a state class (total_increasing for
// energy, measurement else) and the device class its unit names, and for a
// writable field a number entity when writes are allowed (an empty config,
// which removes an earlier one, when they are not).
struct Discovery {
    std::string ha_prefix;     // "homeassistant" unless given
    std::string prefix;        // the bridge's
    std::string version;       // the bridge's, for the device
    bool allow_writes = false;
};
std::vector<Retained> discovery_configs(const Discovery& discovery, const fieldmap::FieldMap& map,
                                        const std::vector<const tavoshm::Field*>& fields);

inline constexpr char default_ha_prefix[] = "homeassistant";

}  // namespace bridge
