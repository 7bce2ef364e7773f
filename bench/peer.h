// The competent peer: the reads and writes as a careful programmer writes
// them with today's standard library, the yardstick of the library's goals.
// Value texts come from std::to_chars (integers, and reals in fixed notation
// with six decimals, which is "%f"'s text), items are read with
// std::from_chars after the white space and sign that "%d" and "%lf" allow,
// fields are found by a halving search over the field table and stored with
// memcpy. Like the library, it forms texts straight into its answer with one
// room check per field, and reads each item in place.
#pragma once

namespace bench::peer {

// The answer text of `count` fields (at least one) from the field at `addr`.
const char* read(const unsigned char* region, int addr, int count);

// A bank write from `addr`, one of the banks' bytes.
void write_bank(unsigned char* region, int addr, int count, const char* input);

// The system block's two groups: the two texts and the i32, the twelve u16.
void write_system_texts(unsigned char* region, const char* input);
void write_system_u16(unsigned char* region, const char* input);

}  // namespace bench::peer
