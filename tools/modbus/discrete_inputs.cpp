// The liveness and alarms as discrete inputs (discrete_inputs.h).
#include "discrete_inputs.h"

namespace modbus {

// Members are built in the order they are declared, so none_ must stay ahead of conditions_ in the
// class: it is passed here when `map` is null.
DiscreteInputs::DiscreteInputs(const fieldmap::FieldMap* map) : conditions_(map ? *map : none_) {
    // Must stay first, as input 0. Its null entry makes value() return before the index -1 is
    // used.
    inputs_.push_back({"live", nullptr, -1, liveness::Alarm::ok});
    const std::vector<liveness::Conditions::Limited>& limited = conditions_.limited();
    for (std::size_t n = 0; n < limited.size(); ++n) {
        const fieldmap::Entry& entry = *limited[n].entry;
        if (entry.low.given) inputs_.push_back({std::string(entry.name) + ":low", &entry, static_cast<int>(n), liveness::Alarm::low});
        if (entry.high.given) inputs_.push_back({std::string(entry.name) + ":high", &entry, static_cast<int>(n), liveness::Alarm::high});
    }
}

void DiscreteInputs::look(bool there, double now_s, const liveness::ValueRead& read) {
    // While the region is away the conditions are left as they were, so alarm inputs keep their
    // last state and only liveness drops.
    if (there) conditions_.look(now_s, read);
    live_ = there && conditions_.live();
}

bool DiscreteInputs::value(const Input& input) const {
    if (!input.entry) return live_;
    return conditions_.limited()[input.limited].alarm == input.limit;
}

void DiscreteInputs::fill(int first, int count, std::uint8_t* bits) const {
    // `bits` is indexed by input number, not from `first`: fill(2, 3, bits) writes bits[2] to
    // bits[4]. The range is not checked here; it must lie within count().
    for (int n = first; n < first + count; ++n) bits[n] = value(inputs_[n]) ? 1 : 0;
}

}  // namespace modbus
