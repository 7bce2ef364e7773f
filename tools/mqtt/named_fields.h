// The bridge with a field map: a named field's topics are PREFIX/field/NAME
// and PREFIX/write/NAME, only fields the map marks writable take writes, and
// Home Assistant learns the named numeric fields from retained discovery
// configs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "field_map.h"
#include "region_map.h"

namespace bridge {

// PREFIX/field/NAME for a named field, PREFIX/field/OFFSET for another.
std::string field_topic(const std::string& prefix, const fieldmap::FieldMap& map, const tavoshm::Field& field);

// A write to a named field: the payload is a value as `tavoshm set` takes
// it, scaled. Returns the writer's status ("0", "2") or "error: ...".
std::string write_named(const fieldmap::FieldMap& map, std::string_view name, std::string_view payload);

struct Retained {
    std::string topic, payload;
};

// Home Assistant's discovery configs for the named numeric fields among
// `fields`: a sensor each, and for a writable field a number entity when
// writes are allowed (an empty config, which removes an earlier one, when
// they are not). With `remove`, every config is empty.
struct Discovery {
    std::string ha_prefix;     // "homeassistant" unless given
    std::string prefix;        // the bridge's
    std::string version;       // the bridge's, for the device
    bool allow_writes = false;
    bool remove = false;
};
std::vector<Retained> discovery_configs(const Discovery& discovery, const fieldmap::FieldMap& map,
                                        const std::vector<const tavoshm::Field*>& fields);

inline constexpr char default_ha_prefix[] = "homeassistant";

}  // namespace bridge
