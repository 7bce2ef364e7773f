// The server's discrete inputs (function 02), numbered by the field map
// alone: input 0 is the region's liveness, 1 while live; then one input for
// each limit (low before high) of the map's limited fields in layout
// order, 1 while the value is in that alarm. They follow the region with
// liveness::Conditions, so that they say what every other front end says:
// the region is not live until every heartbeat of the map was seen to
// change, nor while one has not changed within its stale_after; with no
// heartbeat in the map it is live while it is there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "field_map.h"
#include "liveness.h"

namespace modbus {

class DiscreteInputs {
public:
    // `map`: the field map, or null for none (input 0 only).
    explicit DiscreteInputs(const fieldmap::FieldMap* map);
    DiscreteInputs(const DiscreteInputs&) = delete;
    DiscreteInputs& operator=(const DiscreteInputs&) = delete;

    struct Input {
        std::string name;                 // "live", or the field's name and ":low" or ":high"
        const fieldmap::Entry* entry;     // null for the liveness
        int limited;                      // for an alarm: its field's index in Conditions::limited()
        liveness::Alarm limit;            // for an alarm: low or high
    };
    const std::vector<Input>& inputs() const { return inputs_; }
    int count() const { return static_cast<int>(inputs_.size()); }

    // Looks at the region at monotonic `now_s`: `there` whether it may be
    // read now (else nothing is read and input 0 reads 0).
    void look(bool there, double now_s, const liveness::ValueRead& read);

    bool live() const { return live_; }
    bool has_heartbeats() const { return !conditions_.heartbeats().empty(); }

    // The inputs [first, first + count) as libmodbus keeps bits: a byte
    // each, 0 or 1.
    void fill(int first, int count, std::uint8_t* bits) const;

private:
    bool value(const Input& input) const;

    fieldmap::FieldMap none_;             // Conditions' map without one
    liveness::Conditions conditions_;
    std::vector<Input> inputs_;
    bool live_ = false;
};

}  // namespace modbus
