// The region as Modbus registers: every numeric field of the map, in layout
// order, at registers numbered from 0 with no gap, each taking as many
// 16-bit registers as its kind needs (i8, u8, i16, u16 one; i32, f32 two;
// u64, f64 four); text fields take none. The numbering is a function of the
// layout alone: no option of a server moves a field. A server that gives an
// f64 as an f32 puts it in the first two of its four registers and leaves
// the other two as padding, so that every field keeps its register.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "region_map.h"

namespace tavoshm {

// Registers a field of `kind` takes: 0 for a text.
constexpr int registers_of(Kind kind) { return (width_of(kind) + 1) / 2; }

// One numeric field as registers.
struct FieldRegisters {
    std::uint16_t first;  // its first register, 0-based as on the wire
    std::uint16_t field;  // its index in `fields`
};

constexpr std::size_t count_numeric_fields() {
    std::size_t n = 0;
    for (const Field& field : fields) n += registers_of(field.kind) > 0;
    return n;
}

inline constexpr std::size_t numeric_field_count = count_numeric_fields();

inline constexpr std::array<FieldRegisters, numeric_field_count> field_registers = [] {
    std::array<FieldRegisters, numeric_field_count> table{};
    std::size_t n = 0;
    int next = 0;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (registers_of(fields[k].kind) == 0) continue;
        table[n++] = {static_cast<std::uint16_t>(next), static_cast<std::uint16_t>(k)};
        next += registers_of(fields[k].kind);
    }
    return table;
}();

constexpr const Field& field_of(const FieldRegisters& entry) { return fields[entry.field]; }

// How many registers the region has: 0 to register_count - 1.
inline constexpr int register_count =
    field_registers.back().first + registers_of(field_of(field_registers.back()).kind);

// The field whose registers hold `reg`, or null past the last.
constexpr const FieldRegisters* registers_holding(int reg) {
    if (reg < 0 || reg >= register_count) return nullptr;
    std::size_t low = 0, high = numeric_field_count;  // the answer lies in [low, high)
    while (high - low > 1) {
        const std::size_t middle = (low + high) / 2;
        if (field_registers[middle].first <= reg) low = middle;
        else high = middle;
    }
    return &field_registers[low];
}

// The first register of the field at `offset`, or -1 for a text or no field.
constexpr int register_of(int offset) {
    for (const FieldRegisters& entry : field_registers)
        if (field_of(entry).offset == offset) return entry.first;
    return -1;
}

namespace map {
static_assert(numeric_field_count == field_count - 4, "the four texts take no register");
static_assert(register_count == 3174);
static_assert(register_of(0x0000) == 0 && register_of(0x0004) == 4 && register_of(0x000C) == 8);
static_assert(register_of(0x0800) == -1 && register_of(0x0820) == -1 && register_of(0x2C00) == -1);
static_assert(register_of(0x0840) == 937 && register_of(0x0844) == 939);
static_assert(register_of(integer_bank.offset) == 951, "the integer bank's first i32");
static_assert(register_of(real_bank.offset) == 951 + 2 * 256, "the real bank's first f64");
static_assert(register_of(fields.back().offset) == register_count - 4, "the last u64");
static_assert(registers_holding(952)->first == 951 && registers_holding(register_count) == nullptr);
}  // namespace map

}  // namespace tavoshm
