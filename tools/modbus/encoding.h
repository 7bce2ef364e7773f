// A field's value as Modbus registers and back: each register big-endian as
// Modbus says, a value of several registers with its most significant word
// first unless told otherwise, an f64 in four registers or, rounded to
// nearest, as an f32 in its first two. The raw value travels: no scale is
// applied. i8 and i16 fields are signed 16-bit registers, u8 and u16
// unsigned ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "register_map.h"

namespace modbus {

enum class WordOrder { high_first, low_first };
enum class Reals { f64, f32 };

struct Encoding {
    WordOrder words = WordOrder::high_first;
    Reals reals = Reals::f64;
};

// How many registers hold the value of a field of `kind`: registers_of(kind),
// but 2 for an f64 given as an f32 (its other two are padding, read as 0).
int value_registers(tavoshm::Kind kind, const Encoding& encoding);

// Puts the number of a value text (the library's, for a field of `kind`)
// into `out`, value_registers() of them. False for a text that is no such
// number; `out` is then all zeros.
bool encode(tavoshm::Kind kind, std::string_view text, const Encoding& encoding, std::uint16_t* out);

// The write item, as the library's writers read it, for the value that
// `registers` (value_registers() of them) hold.
std::string item_of(tavoshm::Kind kind, const std::uint16_t* registers, const Encoding& encoding);

// The type of the value as the register map names it: "u16", "i32 (high
// word first)", "f32 from f64 (low word first)".
std::string type_text(tavoshm::Kind kind, const Encoding& encoding);

// The encoding in words, for the start line: "high word first, reals as f64 in 4 registers".
std::string encoding_text(const Encoding& encoding);

}  // namespace modbus
