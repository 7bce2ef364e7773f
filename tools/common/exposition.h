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
// name whose metric would be another's is left out (notes() says which).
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
