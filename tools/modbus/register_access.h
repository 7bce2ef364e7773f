// The region's registers as a Modbus server serves them: which ranges a
// request may name, their values read through the library's exports, and
// writes handed to the library's writers as text, so that the library stays
// the only writer of the region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encoding.h"
#include "field_map.h"
#include "register_map.h"

namespace modbus {

class RegisterAccess {
public:
    // `map`: the field map, or null for none; `writes`: --allow-writes.
    RegisterAccess(const Encoding& encoding, const fieldmap::FieldMap* map, bool writes);

    // Whether [first, first + count) holds only registers of fields and
    // each value whole (an f64's padding, read as 0, in any part).
    bool whole_values(int first, int count) const;

    // Whether a write may store every field of [first, first + count),
    // whole values already checked: writes allowed, the field in a writable
    // group (with a map, marked writable), no padding.
    bool writable(int first, int count) const;
    bool writable(const tavoshm::Field& field) const;

    // The registers' values into image[first..], read through the library.
    // False when the region gave no answer.
    bool read(int first, int count, std::uint16_t* image);

    // Stores the values (`count` big-endian registers) field by field.
    // The writers' statuses, "0" each when all went well, or an error.
    std::string write(int first, int count, const std::uint8_t* values);

    const Encoding& encoding() const { return encoding_; }

private:
    bool read_run(const tavoshm::FieldRegisters* begin, int fields, int first, int count, std::uint16_t* image);
    std::string write_field(const tavoshm::Field& field, const std::uint16_t* registers);

    Encoding encoding_;
    const fieldmap::FieldMap* map_;
    bool writes_;
    std::vector<char> answer_;
};

}  // namespace modbus
