// The map's heartbeats and limits in the tool (conditions.h).
#include "conditions.h"

#include <time.h>

#include <cstdio>

#include "report.h"

namespace conditions {

// Turns the map's limits and heartbeats into output: alarm suffixes and JSON members for single
// values, a staleness check on the region, and Prometheus rules on stdout. The alarm functions
// take a value's text as read from the region and leave the comparison to liveness::alarm_of_text.
// The staleness check has two steps: look_at_heartbeats polls and fills a Look, then say_if_stale
// or print_liveness judges that Look at its ended_s without reading the region again. The rules
// are built from the map alone, so they need no region.
std::string alarm_mark(const fieldmap::Entry& entry, const std::string& value_text) {
    switch (liveness::alarm_of_text(entry, value_text)) {
    case liveness::Alarm::high: return " HIGH";
    case liveness::Alarm::low: return " LOW";
    case liveness::Alarm::ok: break;
    }
    return "";
}

// Leaving the member out means the entry has no limits, while null means it has limits and the
// value is within them. The text starts with a comma because callers append it after other members
// of an object.
std::string alarm_member(const fieldmap::Entry& entry, const std::string& value_text) {
    if (!entry.low.given && !entry.high.given) return "";
    const liveness::Alarm alarm = liveness::alarm_of_text(entry, value_text);
    if (alarm == liveness::Alarm::ok) return ", \"alarm\": null";
    return std::string(", \"alarm\": \"") + liveness::name_of(alarm) + "\"";
}

namespace {

// An empty list counts as all moved, since no heartbeat is left to wait for.
bool all_moved(const liveness::Heartbeats& beats) {
    for (const liveness::Heartbeats::Beat& beat : beats.beats())
        if (beat.changed_s < 0) return false;   // never seen to change: -infinity
    return true;
}

}  // namespace

// The first look gives the baseline that later looks compare against, as a change can't be seen in
// one reading. Blocks the caller until each heartbeat has changed or the longest stale_after has
// passed: with limits of 2 and 5 seconds, up to about 5 seconds.
Look look_at_heartbeats(const fieldmap::FieldMap& map, const liveness::ValueRead& read) {
    Look look{liveness::Heartbeats(map), liveness::now_s(), 0};
    look.beats.look(look.began_s, read);
    const double longest = look.beats.longest_stale_after();
    const timespec pause{0, 10 * 1000 * 1000};
    double now = look.began_s;
    while (!look.beats.empty() && !all_moved(look.beats) && now - look.began_s <= longest) {
        // 10 ms between looks keeps the wait from spinning. A signal that cuts the sleep short
        // just brings the next look forward.
        nanosleep(&pause, nullptr);
        now = liveness::now_s();
        look.beats.look(now, read);
    }
    // The time of the last look, not a fresh reading, so that both reports measure ages at the
    // same instant.
    look.ended_s = now;
    return look;
}

bool say_if_stale(const Look& look) {
    if (look.beats.live(look.ended_s)) return false;
    // Names just the heartbeats past their own limit; others in the map may still be moving.
    for (const liveness::Heartbeats::Beat& beat : look.beats.beats())
        if (liveness::Heartbeats::age(beat, look.ended_s) > beat.entry->stale_after.value)
            report::sayf("the region /shm_tavo is stale: %s did not change for %.1f s (stale after %s s)",
                         std::string(beat.entry->name).c_str(), look.ended_s - look.began_s, std::string(beat.entry->stale_after.text).c_str());
    return true;
}

void print_liveness(const Look& look) {
    if (look.beats.empty()) return;
    const bool live = look.beats.live(look.ended_s);
    std::printf("  liveness:   %s\n", live ? "live, every heartbeat changes" : "STALE, a heartbeat stopped changing");
    for (const liveness::Heartbeats::Beat& beat : look.beats.beats()) {
        // A heartbeat never seen to change holds -infinity and fails this test. With began_s
        // 100.00 and changed_s 100.35 the line says "changed within 0.35 s"; an unmoved one shows
        // the length of the whole look.
        const bool moved = beat.changed_s >= look.began_s;
        std::printf("  heartbeat:  %s %s %.2f s (stale after %s s)\n", std::string(beat.entry->name).c_str(),
                    moved ? "changed within" : "unchanged for", (moved ? beat.changed_s : look.ended_s) - look.began_s,
                    std::string(beat.entry->stale_after.text).c_str());
    }
}

namespace {

// A text for a YAML double-quoted scalar inside a rule's template: the map
// keeps control characters out; braces would open a template action.
std::string rule_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // Braces become parentheses, so a unit "{x}" reads "(x)" in the summary.
        out += c == '{' ? '(' : c == '}' ? ')' : c;
    }
    return out;
}

// The limit text is also the label matched in the expression, so it must be spelled as the
// metric's limit label is: "high" or "low". Its first letter picks the alert name and the wording.
void print_limit_rule(const fieldmap::Entry& entry, const char* limit, const fieldmap::MapNumber& value) {
    const bool high = limit[0] == 'h';
    std::printf("      - alert: TavoshmField%s\n", high ? "High" : "Low");
    std::printf("        expr: %s{name=\"%s\",limit=\"%s\"} == 1\n", liveness::alarm_metric, std::string(entry.name).c_str(), limit);
    std::printf("        labels:\n          severity: warning\n          field: %s\n", std::string(entry.name).c_str());
    std::printf("        annotations:\n          summary: \"%s %s %s%s%s\"\n", std::string(entry.name).c_str(),
                high ? "above" : "below", std::string(value.text).c_str(), entry.unit.empty() ? "" : " ",
                rule_text(entry.unit).c_str());
}

}  // namespace

void print_rules(const fieldmap::FieldMap& map, const std::string& map_path) {
    std::printf("# Alerting rules for the /shm_tavo region from the field map %s, on the\n"
                "# families tavoshm-http serves on /metrics: load them with rule_files.\n",
                rule_text(map_path).c_str());
    std::printf("groups:\n  - name: tavoshm\n    rules:\n");
    std::printf("      - alert: TavoshmRegionStale\n        expr: %s == 0\n", liveness::live_metric);
    std::printf("        labels:\n          severity: critical\n");
    std::printf("        annotations:\n          summary: \"the region /shm_tavo is stale: a heartbeat stopped "
                "changing\"\n");
    // One rule for each declared limit, so an entry without any adds nothing, and an empty map
    // leaves just the region rule. Alert names repeat across fields; the field label tells them
    // apart. Indentation must match the rules list opened above, or the YAML breaks.
    for (const fieldmap::Entry& entry : map.entries()) {
        if (entry.stale_after.given) {
            std::printf("      - alert: TavoshmHeartbeatStale\n");
            std::printf("        expr: %s{name=\"%s\"} > %s\n", liveness::heartbeat_age_metric, std::string(entry.name).c_str(),
                        std::string(entry.stale_after.text).c_str());
            std::printf("        labels:\n          severity: critical\n          field: %s\n", std::string(entry.name).c_str());
            std::printf("        annotations:\n          summary: \"%s did not change for %s s\"\n",
                        std::string(entry.name).c_str(), std::string(entry.stale_after.text).c_str());
        }
        if (entry.high.given) print_limit_rule(entry, "high", entry.high);
        if (entry.low.given) print_limit_rule(entry, "low", entry.low);
    }
}

}  // namespace conditions
