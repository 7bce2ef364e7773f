// The register map as CSV, for a SCADA engineer to import:
//   register,count,type,offset,name,unit,scale,writable
// one row for each numeric field in layout order. `register` is 0-based as
// on the wire; `count` the registers its value takes; `type` the value's
// encoding with its word order; `offset` the field's byte offset in the
// region; name, unit and scale from the field map (empty without one);
// writable "yes" where this server, as configured, takes a write of it.
// Then one row for each discrete input (function 02): `register` its
// number, 0-based; count 1; type "discrete"; offset the limited field's
// (empty for the liveness); name "live" or NAME:low, NAME:high.
#pragma once

#include <cstdio>

#include "discrete_inputs.h"
#include "register_access.h"

namespace modbus {

void print_register_map(std::FILE* out, const RegisterAccess& registers, const DiscreteInputs& inputs,
                        const fieldmap::FieldMap* map);

}  // namespace modbus
