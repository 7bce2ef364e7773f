// The exposition of the region's fields (exposition.h).
#include "exposition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <set>
#include <span>

#include "decimal.h"
#include "escape.h"
#include "utf8.h"

namespace metrics {
namespace {

using tavoshm::Kind;

// Units of a map with a Prometheus base unit: the name's suffix and what one
// of the map's unit is in the base unit.
struct Unit {
    const char* text;
    const char* suffix;
    // Kept as decimal text rather than a double: times() multiplies in decimal, and 0.001 has no
    // exact double.
    const char* factor;
};
// Matched byte for byte and case-sensitively, so "MW" converts to watts while a spelling that
// isn't listed keeps its own unit. A conversion here is only a factor, with no offset, which is
// why degrees Celsius and kelvin each keep a suffix of their own.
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

// Null for an empty or unlisted unit. The metric then gets no unit suffix and its value no factor,
// and the unit shows only in the HELP text.
const Unit* unit_of(std::string_view text) {
    for (const Unit& unit : units)
        if (text == unit.text) return &unit;
    return nullptr;
}

// A HELP text: backslash and newline escaped.
std::string help_text(std::string_view text) {
    std::string out;
    // One bad sequence replaces the whole text, since a HELP line must be UTF-8. Going byte by
    // byte is enough for the escapes: a backslash or newline byte never occurs inside a multi-byte
    // UTF-8 sequence.
    for (const char c : utf8::valid(text) ? text : std::string_view("(not UTF-8)")) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Writes `help` as given, so a caller with free text passes it through help_text first. The
// family's samples must follow directly, before the next call, because the format wants each
// family in one block.
void family(std::string& out, std::string_view name, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" gauge\n");
}

// Metric names that no named field may take: the families here, the
// region's conditions' and the server's.
std::set<std::string> taken_names() {
    // The constructor starts from this set and adds each metric it accepts, so one insert tests
    // against both. A numeric field named "up", for example, would give tavoshm_up and is left
    // out.
    std::set<std::string> taken = {"tavoshm_up", "tavoshm_field", "tavoshm_text_info", liveness::live_metric,
                                   liveness::heartbeat_age_metric, liveness::alarm_metric};
    for (const Family* family : server_families) taken.insert(family->name);
    return taken;
}

// Words that promtool's lint refuses in a gauge's name: types, abbreviated
// units and units it has a base unit for.
constexpr std::string_view type_words[] = {"counter", "gauge", "histogram", "summary"};
// Compared with whole words between underscores: tavoshm_pump_ms is refused, tavoshm_arms is not.
constexpr std::string_view abbreviations[] = {"b", "d", "h", "m", "s", "kb", "mb", "gb", "tb", "pb", "sec", "ms", "us", "ns"};
constexpr std::string_view non_base_units[] = {"minutes", "hours", "days", "weeks", "kelvins", "fahrenheit", "rankine",
                                               "inches", "yards", "miles", "bits", "calories", "pounds", "ounces"};
constexpr std::string_view unit_prefixes[] = {"pico", "nano", "micro", "milli", "centi", "deci", "deca", "hecto", "kilo",
                                              "kibi", "mega", "mebi", "giga", "gibi", "tera", "tebi", "peta", "pebi"};
constexpr std::string_view base_units[] = {"amperes", "bytes", "celsius", "grams", "joules", "kelvin",
                                           "meters", "metres", "seconds", "volts"};

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// What follows the prefix must be a base unit in full: "milliseconds" leaves "seconds" and is
// refused, while "megaphone" leaves "phone" and passes.
bool is_prefixed_base_unit(std::string_view word) {
    for (std::string_view prefix : unit_prefixes)
        if (word.starts_with(prefix) && is_one_of(word.substr(prefix.size()), base_units)) return true;
    return false;
}

// What promtool's lint says of a gauge of this name, "" for nothing.
std::string lint(std::string_view metric) {
    for (std::string_view suffix : {"_total", "_count", "_sum", "_bucket"})
        if (metric.ends_with(suffix)) return "a gauge may not end in " + std::string(suffix);
    // Every word after "tavoshm".
    for (std::size_t at = metric.find('_'); at != std::string_view::npos;) {
        // `at` stands on the underscore before the word, so the leading "tavoshm" is never tested.
        // In tavoshm_oven_temp_celsius the words are oven, temp and celsius; two underscores in a
        // row give an empty word, which matches nothing.
        const std::size_t end = metric.find('_', at + 1);
        const std::string_view word = metric.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        if (is_one_of(word, type_words)) return "it holds the type word " + std::string(word);
        if (is_one_of(word, abbreviations)) return "it holds the abbreviated unit " + std::string(word);
        if (is_one_of(word, non_base_units) || is_prefixed_base_unit(word))
            return "it holds the unit " + std::string(word) + ", not a base unit";
        // After the last word this is npos, which ends the loop.
        at = end;
    }
    return "";
}

std::string metric_name(const fieldmap::Entry& entry, const Unit* unit) {
    std::string name = "tavoshm_" + std::string(entry.name);
    // A metric name can't hold a dot. The mapping isn't one to one: a.b and a_b both become
    // tavoshm_a_b, and the constructor keeps only the first.
    for (char& c : name)
        if (c == '.') c = '_';
    if (entry.field->kind == Kind::text) return name + "_info";
    // A name that already ends in the suffix doesn't get it twice: run_seconds in "ms" stays
    // tavoshm_run_seconds, and its value is still multiplied by 0.001.
    if (unit && !name.ends_with(std::string("_") + unit->suffix)) name += std::string("_") + unit->suffix;
    return name;
}

// The value text times a factor, exactly.
std::string times(const std::string& text, const std::string& factor) {
    if (factor.empty() || factor == "1") return text;
    const auto value = fieldmap::decimal::parse(text);
    const auto by = fieldmap::decimal::parse(factor);
    // A text that doesn't parse as a decimal goes back unchanged. The factors in the table are all
    // positive, so an infinity would keep its sign.
    return value && by ? fieldmap::decimal::multiply(*value, *by).text() : text;
}

}  // namespace

std::string number(std::string_view text) {
    // A search rather than a compare, so that -nan is caught too. This renaming comes last in
    // render, after the scaling, which looks for the spellings of %f.
    if (text.find("nan") != std::string_view::npos) return "NaN";
    if (text == "inf") return "+Inf";
    if (text == "-inf") return "-Inf";
    return std::string(text);
}

std::string label_value(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto [length, code] = utf8::at_start(text);
        if (length == 0) out += "\xEF\xBF\xBD";  // U+FFFD for a byte of no sequence
        else if (code == '\\') out += "\\\\";
        else if (code == '"') out += "\\\"";
        else if (code == '\n') out += "\\n";
        else out.append(text.substr(0, length));
        // A byte of no sequence has length 0 and is stepped over alone: without the 1 the loop
        // would never end. Two stray bytes thus give two replacement characters.
        text.remove_prefix(length ? length : 1);
    }
    return out;
}

// Neither `help` nor `value` is escaped or checked here; both go out as they are.
std::string gauge(std::string_view name, std::string_view help, std::string_view value) {
    std::string out;
    family(out, name, help);
    out.append(name).append(" ").append(value).append("\n");
    return out;
}

std::string sample(const Family& family, std::string_view value) {
    return std::string("# HELP ") + family.name + " " + family.help + "\n# TYPE " + family.name + " " + family.type +
           "\n" + family.name + " " + std::string(value) + "\n";
}

std::string render_conditions(const liveness::Conditions& conditions, double now_s) {
    std::string out;
    // A map without conditions gets no tavoshm_live at all, rather than one that is 1 for want of
    // anything to watch.
    if (conditions.empty()) return out;
    out += gauge(liveness::live_metric, "1 while every heartbeat of the map changes within its stale_after, else 0",
                 conditions.live() ? "1" : "0");
    if (!conditions.heartbeats().empty()) {
        family(out, liveness::heartbeat_age_metric, "Seconds since the heartbeat was last seen to change");
        for (const liveness::Heartbeats::Beat& beat : conditions.heartbeats().beats()) {
            const double age = liveness::Heartbeats::age(beat, now_s);
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", age);
            // The name needs no label escaping: the map's reader admits only lower-case letters,
            // digits, underscores and dots.
            out.append(liveness::heartbeat_age_metric).append("{name=\"").append(beat.entry->name).append("\"} ");
            // printf would write an infinite age as "inf", so the exposition's own spelling
            // replaces it.
            out.append(std::isinf(age) ? "+Inf" : text).append("\n");
        }
    }
    if (!conditions.limited().empty()) {
        family(out, liveness::alarm_metric, "1 while the field is past the limit (until back past its hysteresis), else 0");
        for (const liveness::Conditions::Limited& field : conditions.limited()) {
            for (const liveness::Alarm limit : {liveness::Alarm::low, liveness::Alarm::high}) {
                const fieldmap::MapNumber& value = limit == liveness::Alarm::low ? field.entry->low : field.entry->high;
                // One sample for each limit the map gives, in alarm or not, so a series falls back
                // to 0 instead of vanishing. A field with only `high` has no limit="low" sample;
                // with both, at most one is 1, as `alarm` holds a single state.
                if (!value.given) continue;
                out.append(liveness::alarm_metric).append("{name=\"").append(field.entry->name);
                out.append("\",limit=\"").append(liveness::name_of(limit)).append("\"} ");
                out.append(field.alarm == limit ? "1" : "0").append("\n");
            }
        }
    }
    return out;
}

// Names, factors and HELP texts are worked out once here and reused by every render. The kept
// entries are pointers into `map`, which must therefore outlive this object and not be filled
// anew.
Exposition::Exposition(const fieldmap::FieldMap& map) {
    std::set<std::string> taken = taken_names();
    for (const fieldmap::Entry& entry : map.entries()) {
        const Unit* unit = entry.field->kind == Kind::text ? nullptr : unit_of(entry.unit);
        std::string metric = metric_name(entry, unit);
        if (const std::string fault = lint(metric); !fault.empty()) {
            notes_.push_back("field " + std::string(entry.name) + " left out of the metrics: its metric name " + metric +
                             " is one Prometheus' lint refuses (" + fault + ")");
            continue;
        }
        // The insert both tests and reserves the name. Entries come in layout order, so of two
        // fields with the same metric name the one at the lower offset keeps it.
        if (!taken.insert(metric).second) {
            notes_.push_back("field " + std::string(entry.name) + " left out of the metrics: its metric name " + metric +
                             " is taken");
            continue;
        }
        std::string help = entry.description.empty() ? "The field " + std::string(entry.name) : std::string(entry.description);
        help += " (offset " + std::to_string(entry.field->offset) + ", " + tavoshm::name_of(entry.field->kind);
        // The map's own unit, before any conversion: a field in "ms" says so here though its
        // metric is in seconds.
        if (!entry.unit.empty()) help.append(", in ").append(entry.unit);
        if (entry.has_scale) help.append(", scaled by ").append(entry.scale_text);
        help += ")";
        // `field` points into tavoshm::fields, so the difference is its index there, which render
        // uses to pick the field's text.
        named_.push_back({static_cast<std::size_t>(entry.field - tavoshm::fields.data()), &entry, std::move(metric),
                          unit ? unit->factor : "", help_text(help)});
    }
}

std::string Exposition::render(const std::vector<std::string>& texts, bool up) const {
    std::string out = gauge("tavoshm_up", "Whether the region /shm_tavo could be read.", up ? "1" : "0");
    // The count is checked because the texts are matched to fields by index alone, and named.index
    // would otherwise reach past the end.
    if (!up || texts.size() != tavoshm::field_count) return out;
    out.reserve(96 * 1024);
    family(out, "tavoshm_field", "A numeric field of the region by its byte offset and kind, as the library reads it.");
    for (std::size_t n = 0; n < texts.size(); ++n) {
        // The fields are walked twice, numeric ones here and texts below, so that each family's
        // samples stay together.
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
            // First the map's scale, then the factor to the base unit: a raw 250 with scale 0.1 in
            // "ms" is 25 ms and goes out as 0.025 seconds.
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
    // In the target's own folder, as rename can't cross file systems. "/a/b.prom" gives
    // "/a/.b.prom.XXXXXX", and a bare "b.prom" gives "./.b.prom.XXXXXX"; mkstemp then fills in the
    // X's in place.
    std::string temporary = folder + (folder.ends_with('/') ? "" : "/") + "." + base + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = "can't make a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // Readable by every user, whatever the umask: the collector that reads
    // it may run as another user.
    bool done = fchmod(fd, 0644) == 0;
    for (std::size_t at = 0; done && at < text.size();) {
        // One write may take only part of the text, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
        const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        done = wrote > 0;
        if (done) at += static_cast<std::size_t>(wrote);
    }
    // Flushed before the rename, so that after a crash the final name doesn't stand for contents
    // that never reached the disk.
    done = done && fsync(fd) == 0;
    // Saved because close may change errno before the message is made.
    const int saved = errno;
    // The close stands first so that it runs even after a failure, and the descriptor never leaks.
    done = close(fd) == 0 && done;
    if (done && rename(temporary.c_str(), path.c_str()) == 0) return true;
    // If `done` still holds here, it was the rename that failed, and errno is its own.
    error = "can't write " + path + ": " + std::strerror(done ? errno : saved);
    // The old file at `path` is still whole; only the temporary one goes.
    unlink(temporary.c_str());
    return false;
}

}  // namespace metrics
