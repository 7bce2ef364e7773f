// The bridge with a field map (named_fields.h).
#include "named_fields.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "escape.h"
#include "tavoshm.h"
#include "writes.h"

namespace bridge {

std::string field_topic(const std::string& prefix, const fieldmap::FieldMap& map, const tavoshm::Field& field) {
    const fieldmap::Entry* entry = map.by_offset(field.offset);
    return prefix + "/field/" + (entry ? std::string(entry->name) : std::to_string(field.offset));
}

// ---- writes ----------------------------------------------------------------

namespace {

// One field's value text, without its comma.
std::string value_text(int offset) {
    std::vector<char> answer(TAVOSHM_ANSWER_SIZE);
    shm_access_fnc(offset, 1, answer.data(), TAVOSHM_ANSWER_SIZE);
    std::string text = answer.data();
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace

std::string write_named(const fieldmap::FieldMap& map, std::string_view name, std::string_view payload) {
    const fieldmap::Entry* entry = map.by_name(name);
    if (!entry) return "error: no field named " + escape::for_terminal(name) + " in the map; nothing written";
    if (!entry->writable) return "error: " + std::string(entry->name) + std::string(writes::not_marked_writable);
    if (const char* fault = writes::payload_fault(payload)) return fault;
    std::string error;
    const std::optional<std::string> item = fieldmap::unscaled_item(*entry, payload, error);
    const std::optional<fieldmap::WriteCall> call = item ? fieldmap::write_call(*entry, *item, value_text, error)
                                                         : std::nullopt;
    if (!call) return "error: " + std::string(entry->name) + " can't take " + escape::for_terminal(payload.substr(0, 64)) +
                      ": " + error + "; nothing written";   // the reader escapes what it quotes
    const int status = call->system ? shm_sys_write(call->offset, call->count, call->text.c_str())
                                    : shm_write(call->offset, call->count, call->text.c_str());
    return std::to_string(status);
}

std::string write_addressed(const fieldmap::FieldMap* map, const Addressed& target, std::string_view payload) {
    if (!map) return writes::write_message(target.writer, target.offset, payload);
    const bool named = !target.offset.empty() && target.offset[0] >= 'a' && target.offset[0] <= 'z';
    if (named && target.writer == writes::Writer::bank) return write_named(*map, target.offset, payload);
    return writes::write_message(target.writer, target.offset, payload, map);
}

// ---- Home Assistant discovery ----------------------------------------------

std::string node_id(const std::string& prefix) {
    std::string id = prefix;
    for (char& c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) c = '_';
    return id;
}

namespace {

bool is_real(tavoshm::Kind kind) { return kind == tavoshm::Kind::f32 || kind == tavoshm::Kind::f64; }

// The fields that get an entity: the named numbers.
bool has_entity(const fieldmap::Entry& entry) { return entry.field->kind != tavoshm::Kind::text; }

// The id a name has always had: its groups joined by _ (a name's own
// characters are letters, digits and _).
std::string plain_object_id(std::string_view name) {
    std::string id(name);
    std::replace(id.begin(), id.end(), '.', '_');
    return id;
}

struct UnitClass {
    const char* unit;
    const char* device_class;
    const char* state_class;
};

// The units that name one device class, with the state class their
// statistics need: energy is a meter's total, the rest are readings.
constexpr UnitClass unit_classes[] = {
    {"°C", "temperature", "measurement"}, {"°F", "temperature", "measurement"}, {"K", "temperature", "measurement"},
    {"V", "voltage", "measurement"},      {"mV", "voltage", "measurement"},     {"A", "current", "measurement"},
    {"mA", "current", "measurement"},     {"W", "power", "measurement"},        {"kW", "power", "measurement"},
    {"Wh", "energy", "total_increasing"}, {"kWh", "energy", "total_increasing"},
    {"MWh", "energy", "total_increasing"}, {"Pa", "pressure", "measurement"},  {"hPa", "pressure", "measurement"},
    {"kPa", "pressure", "measurement"},   {"bar", "pressure", "measurement"},   {"mbar", "pressure", "measurement"},
    {"Hz", "frequency", "measurement"},   {"kHz", "frequency", "measurement"},
};

const UnitClass* unit_class(std::string_view unit) {
    for (const UnitClass& known : unit_classes)
        if (unit == known.unit) return &known;
    return nullptr;
}

std::string member(const char* key, const std::string& json_value) {
    return std::string(", \"") + key + "\": " + json_value;
}

std::string string_member(const char* key, std::string_view text) { return member(key, escape::json_string(text)); }

// Home Assistant gets the library's text and scales it itself, rounded to
// the digits the product can have: the scale's and those of a real's %f.
std::string value_template(const fieldmap::Entry& entry) {
    const std::size_t point = entry.scale_text.find('.');
    const std::size_t digits =
        (point == std::string_view::npos ? 0 : entry.scale_text.size() - point - 1) + (is_real(entry.field->kind) ? 6 : 0);
    return "{{ (value | float * (" + std::string(entry.scale_text) + ")) | round(" + std::to_string(digits) + ") }}";
}

// The kind's range in the entry's display units, lowest first.
void display_range(const fieldmap::Entry& entry, std::string& min, std::string& max) {
    using tavoshm::Kind;
    if (is_real(entry.field->kind)) {
        min = "-1e15", max = "1e15";
        return;
    }
    const char* low = "0";
    const char* high = "0";
    switch (entry.field->kind) {
    case Kind::i8: low = "-128", high = "127"; break;
    case Kind::u8: high = "255"; break;
    case Kind::i16: low = "-32768", high = "32767"; break;
    case Kind::u16: high = "65535"; break;
    case Kind::i32: low = "-2147483648", high = "2147483647"; break;
    default: high = "18446744073709551615"; break;
    }
    min = fieldmap::scaled_text(entry, low), max = fieldmap::scaled_text(entry, high);
    if (entry.has_scale && entry.scale < 0) std::swap(min, max);
}

std::string number_config(const Discovery& discovery, const fieldmap::Entry& entry, const std::string& object,
                          const std::string& common) {
    std::string min, max;
    display_range(entry, min, max);
    std::string step(is_real(entry.field->kind) ? "0.001" : entry.has_scale ? entry.scale_text : "1");
    if (step[0] == '-') step.erase(0, 1);
    return common + string_member("unique_id", node_id(discovery.prefix) + "_" + object + "_set") +
           string_member("command_topic", discovery.prefix + "/write/" + std::string(entry.name)) + member("min", min) +
           member("max", max) + member("step", step) + string_member("mode", "box") + "}";
}

// An entity is available while the bridge's status is online: offline,
// no-region and stale (a heartbeat standing still) all make it unavailable.
std::string availability(const Discovery& discovery) {
    return string_member("availability_topic", discovery.prefix + "/status") +
           string_member("availability_template", "{{ 'online' if value == 'online' else 'offline' }}");
}

// A problem binary_sensor on a limited field's PREFIX/alarm/NAME: on while
// it says high or low.
Retained alarm_config(const Discovery& discovery, const fieldmap::Entry& entry, const std::string& object_id,
                      const std::string& node, const std::string& device) {
    const std::string object = object_id + "_alarm";
    const std::string config =
        "{\"name\": " + escape::json_string(std::string(entry.name) + " alarm") +
        string_member("state_topic", discovery.prefix + "/alarm/" + std::string(entry.name)) +
        string_member("value_template", "{{ 'OFF' if value == 'ok' else 'ON' }}") +
        string_member("device_class", "problem") +
        availability(discovery) + member("device", device) + string_member("unique_id", node + "_" + object) + "}";
    return {discovery.ha_prefix + "/binary_sensor/" + node + "/" + object + "/config", config};
}

}  // namespace

std::map<std::string, std::string> object_ids(const fieldmap::FieldMap& map) {
    std::map<std::string, int> sharing;   // plain id: how many names have it
    for (const fieldmap::Entry& entry : map.entries())
        if (has_entity(entry)) ++sharing[plain_object_id(entry.name)];
    std::map<std::string, std::string> ids;
    for (const fieldmap::Entry& entry : map.entries()) {
        if (!has_entity(entry)) continue;
        // Shared, a name with dots takes - for them: no name holds a -, and
        // a name without dots keeps its id, which is the name itself.
        std::string id(entry.name);
        const bool shared = sharing[plain_object_id(entry.name)] > 1;
        std::replace(id.begin(), id.end(), '.', shared ? '-' : '_');
        ids.emplace(entry.name, id);
    }
    return ids;
}

std::string device_class_units() {
    std::string text;
    std::string_view last_class;
    for (const UnitClass& known : unit_classes) {
        if (known.device_class != last_class)
            text += (text.empty() ? "" : "; ") + std::string(known.device_class) + " ";
        else
            text += ", ";
        text += known.unit;
        last_class = known.device_class;
    }
    return text;
}

std::vector<Retained> discovery_configs(const Discovery& discovery, const fieldmap::FieldMap& map,
                                        const std::vector<const tavoshm::Field*>& fields) {
    const std::string node = node_id(discovery.prefix);
    const std::string device = "{\"identifiers\": [" + escape::json_string(node) + "], \"name\": " +
                               escape::json_string(discovery.prefix) +
                               ", \"model\": \"tavoshm-mqtt\", \"sw_version\": " +
                               escape::json_string(discovery.version) + "}";
    const std::map<std::string, std::string> ids = object_ids(map);
    std::vector<Retained> configs;
    for (const tavoshm::Field* field : fields) {
        const fieldmap::Entry* entry = map.by_offset(field->offset);
        if (!entry || !has_entity(*entry)) continue;
        const std::string& object = ids.at(std::string(entry->name));
        const std::string topic_end = "/" + node + "/" + object + "/config";
        std::string common = "{\"name\": " + escape::json_string(entry->name) +
                             string_member("state_topic", field_topic(discovery.prefix, map, *field)) +
                             availability(discovery) + member("device", device);
        if (!entry->unit.empty()) common += string_member("unit_of_measurement", entry->unit);
        if (entry->has_scale) common += string_member("value_template", value_template(*entry));

        // Home Assistant keeps long-term statistics only with a state class.
        const UnitClass* classes = unit_class(entry->unit);
        const std::string sensor =
            common + (classes ? string_member("device_class", classes->device_class) : "") +
            string_member("state_class", classes ? classes->state_class : "measurement") +
            string_member("unique_id", node + "_" + object) + "}";
        configs.push_back({discovery.ha_prefix + "/sensor" + topic_end, sensor});
        if (entry->writable)
            configs.push_back({discovery.ha_prefix + "/number" + topic_end,
                               discovery.allow_writes ? number_config(discovery, *entry, object, common) : ""});
    }
    for (const fieldmap::Entry& entry : map.entries())
        if (entry.low.given || entry.high.given)
            configs.push_back(alarm_config(discovery, entry, ids.at(std::string(entry.name)), node, device));
    return configs;
}

}  // namespace bridge
