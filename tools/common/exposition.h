// The region's fields in Prometheus' text exposition format, as
// tavoshm-http serves it on /metrics and `tavoshm metrics FILE` writes it
// for node_exporter's textfile collector:
//
//   tavoshm_up                             1 when the region was read, else 0
//   tavoshm_field{offset="6144",kind="i32"}  every numeric field, a gauge
//   tavoshm_text_info{offset="2048",value="..."} 1   every text field, as a label
//   tavoshm_NAME[_UNIT]                    every named numeric field of the
//                                          map, scaled, in its base unit
//   tavoshm_NAME_info{value="..."} 1       every named text field
//
// NAME is the map's name with '.' as '_'; a unit Prometheus has a base
// unit for becomes its suffix and the value is converted ("ms" gives
// _seconds and a thousandth), any other unit stays in the HELP text. A
// name whose metric would be another's (the ones here, tavoshm-http's own
// families below, an earlier named field's), or one that promtool's lint
// refuses (a _total, _count, _sum or _bucket suffix on a gauge, a type such
// as _gauge or an abbreviated or non-base unit such as _ms or _minutes as a
// word of the name), is left out: notes() says which, one line each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "field_map.h"
#include "field_texts.h"
#include "liveness.h"

namespace metrics {

// The exposition's content type.
inline constexpr char content_type[] = "text/plain; version=0.0.4; charset=utf-8";

class Exposition {
public:
    explicit Exposition(const fieldmap::FieldMap& map);

    // The families of the region: tavoshm_up and, when `up`, the fields'
    // values from `texts`, the value texts of every field in layout order.
    std::string render(const std::vector<std::string>& texts, bool up) const;

    // One line for each named field left out, for the log.
    const std::vector<std::string>& notes() const { return notes_; }

private:
    struct Named {
        std::size_t index;        // in the region's field list
        const fieldmap::Entry* entry;
        std::string metric;       // its family's name
        std::string factor;       // to the base unit, "" for none
        std::string help;
    };
    std::vector<Named> named_;
    std::vector<std::string> notes_;
};

// The families of the region's conditions (liveness.h): tavoshm_live 1 or
// 0, tavoshm_heartbeat_age_seconds{name} (+Inf while a heartbeat was never
// seen to change) and tavoshm_alarm{name,limit} 1 in alarm, else 0; empty
// for a map that declares no heartbeat and no limit.
std::string render_conditions(const liveness::Conditions& conditions, double now_s);

// One gauge family of one sample without labels.
std::string gauge(std::string_view name, std::string_view help, std::string_view value);

// A family of one sample without labels that tavoshm-http serves beside the
// region's: no named field takes its name.
struct Family {
    const char* name;
    const char* type;  // "gauge" or "counter"
    const char* help;
};
inline constexpr Family poll_duration{"tavoshm_poll_duration_seconds", "gauge",
                                      "How long the last poll of every field took."};
inline constexpr Family polls{"tavoshm_polls_total", "counter", "Polls of the region since the server started."};
inline constexpr Family late_polls{"tavoshm_late_polls_total", "counter",
                                   "Polls that began a whole interval or more after their time."};
inline constexpr Family history_bytes{"tavoshm_history_bytes", "gauge",
                                      "Memory the history holds now (at most --history-memory)."};
inline constexpr Family history_complete_from{
    "tavoshm_history_complete_from_seconds", "gauge",
    "Since when the history holds every change of every numeric field (Unix time)."};
inline constexpr Family event_clients{"tavoshm_event_clients", "gauge", "Event streams (/api/events) open now."};
inline constexpr Family event_clients_cut{"tavoshm_event_clients_cut_total", "counter",
                                          "Event streams cut for falling behind."};
inline constexpr const Family* server_families[] = {&poll_duration, &polls,         &late_polls,
                                                    &history_bytes, &history_complete_from, &event_clients,
                                                    &event_clients_cut};

// The family's HELP, TYPE and sample lines.
std::string sample(const Family& family, std::string_view value);

// A value text of the library as an exposition number: "+Inf", "-Inf" and
// "NaN" for what %f writes as inf, -inf, nan and -nan.
std::string number(std::string_view value_text);

// A label value: UTF-8 (each byte that is none as U+FFFD) with \, " and
// newline escaped.
std::string label_value(std::string_view text);

// Writes `text` to `path` atomically: a temporary file beside it (hidden,
// so that the textfile collector never reads a half-written one), flushed,
// then renamed over it. False with `error` set when it can't.
bool write_atomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace metrics
