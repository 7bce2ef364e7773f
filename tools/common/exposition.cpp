// The exposition of the region's fields (exposition.h).
#include "exposition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "decimal.h"
#include "escape.h"

namespace metrics {
namespace {

using tavoshm::Kind;

// Units of a map with a Prometheus base unit: the name's suffix and what one
// of the map's unit is in the base unit.
struct Unit {
    const char* text;
    const char* suffix;
    const char* factor;
};
constexpr Unit units[] = {
    {"°C", "celsius", "1"}, {"C", "celsius", "1"}, {"degC", "celsius", "1"}, {"K", "kelvin", "1"},
    {"s", "seconds", "1"}, {"ms", "seconds", "0.001"}, {"us", "seconds", "0.000001"}, {"µs", "seconds", "0.000001"},
    {"min", "seconds", "60"}, {"h", "seconds", "3600"},
    {"V", "volts", "1"}, {"mV", "volts", "0.001"}, {"kV", "volts", "1000"},
    {"A", "amperes", "1"}, {"mA", "amperes", "0.001"},
    {"W", "watts", "1"}, {"kW", "watts", "1000"}, {"MW", "watts", "1000000"},
    {"J", "joules", "1"}, {"kJ", "joules", "1000"}, {"Wh", "joules", "3600"}, {"kWh", "joules", "3600000"},
    {"Pa", "pascals", "1"}, {"hPa", "pascals", "100"}, {"kPa", "pascals", "1000"}, {"bar", "pascals", "100000"},
    {"mbar", "pascals", "100"},
    {"m", "meters", "1"}, {"mm", "meters", "0.001"}, {"cm", "meters", "0.01"}, {"km", "meters", "1000"},
    {"g", "grams", "1"}, {"kg", "grams", "1000"},
    {"Hz", "hertz", "1"}, {"kHz", "hertz", "1000"},
    {"B", "bytes", "1"}, {"bytes", "bytes", "1"},
    {"%", "ratio", "0.01"}, {"ratio", "ratio", "1"},
};

const Unit* unit_of(std::string_view text) {
    for (const Unit& unit : units)
        if (text == unit.text) return &unit;
    return nullptr;
}

// A HELP text: backslash and newline escaped.
std::string help_text(std::string_view text) {
    std::string out;
    for (const char c : escape::is_utf8(text) ? text : std::string_view("(not UTF-8)")) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void family(std::string& out, std::string_view name, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" gauge\n");
}

// Metric names of the families here, which no named field may take.
const std::set<std::string> own_families = {"tavoshm_up", "tavoshm_field", "tavoshm_text_info",
                                            "tavoshm_poll_duration_seconds", "tavoshm_event_clients",
                                            liveness::live_metric, liveness::heartbeat_age_metric,
                                            liveness::alarm_metric};

std::string metric_name(const fieldmap::Entry& entry, const Unit* unit) {
    std::string name = "tavoshm_" + entry.name;
    for (char& c : name)
        if (c == '.') c = '_';
    if (entry.field->kind == Kind::text) return name + "_info";
    if (unit && !name.ends_with(std::string("_") + unit->suffix)) name += std::string("_") + unit->suffix;
    return name;
}

// The value text times a factor, exactly.
std::string times(const std::string& text, const std::string& factor) {
    if (factor.empty() || factor == "1") return text;
    const auto value = fieldmap::decimal::parse(text);
    const auto by = fieldmap::decimal::parse(factor);
    return value && by ? fieldmap::decimal::multiply(*value, *by).text() : text;
}

}  // namespace

std::string number(std::string_view text) {
    if (text.find("nan") != std::string_view::npos) return "NaN";
    if (text == "inf") return "+Inf";
    if (text == "-inf") return "-Inf";
    return std::string(text);
}

std::string label_value(std::string_view text) {
    std::string out;
    // json_string's form is a superset of what a label value may hold
    // unescaped; only its escapes differ, so the bytes are taken one by one.
    for (std::size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = text[at];
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else if (c < 0x80) out += static_cast<char>(c);
        else {
            // A whole UTF-8 sequence as it stands, or U+FFFD for a byte of none.
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            const std::string_view sequence = text.substr(at, length);
            if (length > 1 && sequence.size() == length && escape::is_utf8(sequence)) {
                out += sequence;
                at += length - 1;
            } else {
                out += "\xEF\xBF\xBD";
            }
        }
    }
    return out;
}

std::string gauge(std::string_view name, std::string_view help, std::string_view value) {
    std::string out;
    family(out, name, help);
    out.append(name).append(" ").append(value).append("\n");
    return out;
}

std::string render_conditions(const liveness::Conditions& conditions, double now_s) {
    std::string out;
    if (conditions.empty()) return out;
    out += gauge(liveness::live_metric, "1 while every heartbeat of the map changes within its stale_after, else 0",
                 conditions.live() ? "1" : "0");
    if (!conditions.heartbeats().empty()) {
        family(out, liveness::heartbeat_age_metric, "Seconds since the heartbeat was last seen to change");
        for (const liveness::Heartbeats::Beat& beat : conditions.heartbeats().beats()) {
            const double age = liveness::Heartbeats::age(beat, now_s);
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", age);
            out.append(liveness::heartbeat_age_metric).append("{name=\"").append(beat.entry->name).append("\"} ");
            out.append(std::isinf(age) ? "+Inf" : text).append("\n");
        }
    }
    if (!conditions.limited().empty()) {
        family(out, liveness::alarm_metric, "1 while the field is past the limit (until back past its hysteresis), else 0");
        for (const liveness::Conditions::Limited& field : conditions.limited()) {
            for (const liveness::Alarm limit : {liveness::Alarm::low, liveness::Alarm::high}) {
                const fieldmap::MapNumber& value = limit == liveness::Alarm::low ? field.entry->low : field.entry->high;
                if (!value.given) continue;
                out.append(liveness::alarm_metric).append("{name=\"").append(field.entry->name);
                out.append("\",limit=\"").append(liveness::name_of(limit)).append("\"} ");
                out.append(field.alarm == limit ? "1" : "0").append("\n");
            }
        }
    }
    return out;
}

Exposition::Exposition(const fieldmap::FieldMap& map) {
    std::set<std::string> taken = own_families;
    for (const fieldmap::Entry& entry : map.entries()) {
        const Unit* unit = entry.field->kind == Kind::text ? nullptr : unit_of(entry.unit);
        std::string metric = metric_name(entry, unit);
        if (!taken.insert(metric).second) {
            notes_.push_back("field " + entry.name + " left out of the metrics: its metric name " + metric +
                             " is taken");
            continue;
        }
        std::string help = entry.description.empty() ? "The field " + entry.name : entry.description;
        help += " (offset " + std::to_string(entry.field->offset) + ", " + tavoshm::name_of(entry.field->kind);
        if (!entry.unit.empty()) help += ", in " + entry.unit;
        if (entry.has_scale) help += ", scaled by " + entry.scale_text;
        help += ")";
        named_.push_back({static_cast<std::size_t>(entry.field - tavoshm::fields.data()), &entry, std::move(metric),
                          unit ? unit->factor : "", help_text(help)});
    }
}

std::string Exposition::render(const std::vector<std::string>& texts, bool up) const {
    std::string out = gauge("tavoshm_up", "Whether the region /shm_tavo could be read.", up ? "1" : "0");
    if (!up || texts.size() != tavoshm::field_count) return out;
    out.reserve(96 * 1024);
    family(out, "tavoshm_field", "A numeric field of the region by its byte offset and kind, as the library reads it.");
    for (std::size_t n = 0; n < texts.size(); ++n) {
        const tavoshm::Field& field = tavoshm::fields[n];
        if (field.kind == Kind::text) continue;
        out.append("tavoshm_field{offset=\"").append(std::to_string(field.offset)).append("\",kind=\"");
        out.append(tavoshm::name_of(field.kind)).append("\"} ").append(number(texts[n])).append("\n");
    }
    family(out, "tavoshm_text_info", "A text field of the region by its byte offset; its text is the value label.");
    for (std::size_t n = 0; n < texts.size(); ++n) {
        const tavoshm::Field& field = tavoshm::fields[n];
        if (field.kind != Kind::text) continue;
        out.append("tavoshm_text_info{offset=\"").append(std::to_string(field.offset)).append("\",value=\"");
        out.append(label_value(texts[n])).append("\"} 1\n");
    }
    for (const Named& named : named_) {
        family(out, named.metric, named.help);
        const std::string& text = texts[named.index];
        if (named.entry->field->kind == Kind::text) {
            out.append(named.metric).append("{value=\"").append(label_value(text)).append("\"} 1\n");
        } else {
            const std::string scaled = fieldmap::scaled_text(*named.entry, text);
            out.append(named.metric).append(" ").append(number(times(scaled, named.factor))).append("\n");
        }
    }
    return out;
}

bool write_atomically(const std::string& path, const std::string& text, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folder + (folder.ends_with('/') ? "" : "/") + "." + base + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = "can't make a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // As a file made with open() would be: 0666 less the umask.
    const mode_t mask = umask(0);
    umask(mask);
    bool done = fchmod(fd, 0666 & ~mask) == 0;
    for (std::size_t at = 0; done && at < text.size();) {
        const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        done = wrote > 0;
        if (done) at += static_cast<std::size_t>(wrote);
    }
    done = done && fsync(fd) == 0;
    const int saved = errno;
    done = close(fd) == 0 && done;
    if (done && rename(temporary.c_str(), path.c_str()) == 0) return true;
    error = "can't write " + path + ": " + std::strerror(done ? errno : saved);
    unlink(temporary.c_str());
    return false;
}

}  // namespace metrics
