// Registers through the library's exports (register_access.h).
#include "register_access.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "tavoshm.h"

namespace modbus {
namespace {

using tavoshm::FieldRegisters;

// Whether a register begins a value, or is padding that may be read alone.
bool starts_value(int reg, const Encoding& encoding) {
    const FieldRegisters* entry = tavoshm::registers_holding(reg);
    if (!entry) return false;
    return reg == entry->first || reg - entry->first >= value_registers(tavoshm::field_of(*entry).kind, encoding);
}

bool is_padding(int reg, const Encoding& encoding) {
    const FieldRegisters* entry = tavoshm::registers_holding(reg);
    return reg - entry->first >= value_registers(tavoshm::field_of(*entry).kind, encoding);
}

// The entries whose registers meet [first, first + count).
std::pair<const FieldRegisters*, const FieldRegisters*> entries_of(int first, int count) {
    return {tavoshm::registers_holding(first), tavoshm::registers_holding(first + count - 1) + 1};
}

}  // namespace

RegisterAccess::RegisterAccess(const Encoding& encoding, const fieldmap::FieldMap* map, bool writes)
    : encoding_(encoding), map_(map), writes_(writes), answer_(TAVOSHM_ANSWER_SIZE) {}

bool RegisterAccess::whole_values(int first, int count) const {
    const int end = first + count;
    if (count < 1 || first < 0 || end > tavoshm::register_count) return false;
    return starts_value(first, encoding_) && (end == tavoshm::register_count || starts_value(end, encoding_));
}

bool RegisterAccess::writable(const tavoshm::Field& field) const {
    if (!writes_ || field.kind == tavoshm::Kind::text || !tavoshm::in_writable_group(field.offset)) return false;
    if (!map_) return true;
    const fieldmap::Entry* entry = map_->by_offset(field.offset);
    return entry && entry->writable;
}

bool RegisterAccess::writable(int first, int count) const {
    for (int reg = first; reg < first + count; ++reg)
        if (is_padding(reg, encoding_)) return false;
    const auto [begin, end] = entries_of(first, count);
    return std::all_of(begin, end, [&](const FieldRegisters& entry) { return writable(tavoshm::field_of(entry)); });
}

bool RegisterAccess::read(int first, int count, std::uint16_t* image) {
    const auto [begin, end] = entries_of(first, count);
    // One library call for each run of neighbours in the layout: a text
    // between two numbers would put its commas into the answer.
    for (const FieldRegisters* run = begin; run < end;) {
        const FieldRegisters* next = run + 1;
        while (next < end && next->field == (next - 1)->field + 1) ++next;
        if (!read_run(run, static_cast<int>(next - run), first, count, image)) return false;
        run = next;
    }
    return true;
}

// Reads `fields` neighbours from `begin` and places the registers of theirs
// that lie in [first, first + count).
bool RegisterAccess::read_run(const FieldRegisters* begin, int fields, int first, int count,
                              std::uint16_t* image) {
    answer_[0] = '\0';
    shm_access_fnc(tavoshm::field_of(*begin).offset, fields, answer_.data(), static_cast<int>(answer_.size()));
    std::string_view answer(answer_.data());
    if (answer.empty()) return false;
    for (const FieldRegisters* entry = begin; entry < begin + fields; ++entry) {
        const std::size_t comma = std::min(answer.find(','), answer.size());
        const tavoshm::Kind kind = tavoshm::field_of(*entry).kind;
        std::uint16_t registers[4] = {};
        encode(kind, answer.substr(0, comma), encoding_, registers);
        answer.remove_prefix(std::min(comma + 1, answer.size()));
        for (int k = 0; k < tavoshm::registers_of(kind); ++k) {
            const int reg = entry->first + k;
            if (reg >= first && reg < first + count) image[reg] = registers[k];
        }
    }
    return true;
}

std::string RegisterAccess::write(int first, int count, const std::uint8_t* values) {
    const auto [begin, end] = entries_of(first, count);
    std::string statuses;
    for (const FieldRegisters* entry = begin; entry < end; ++entry) {
        std::uint16_t registers[4];
        for (int k = 0; k < value_registers(tavoshm::field_of(*entry).kind, encoding_); ++k) {
            const std::uint8_t* value = values + 2 * (entry->first + k - first);
            registers[k] = static_cast<std::uint16_t>(value[0] << 8 | value[1]);
        }
        // Piece by piece: no false -Wrestrict from GCC 12 in a release build.
        if (!statuses.empty()) statuses += ',';
        statuses += write_field(tavoshm::field_of(*entry), registers);
    }
    return statuses;
}

// One field's value through the writer of its group, the fields around it
// left as they are (the field map's write_call).
std::string RegisterAccess::write_field(const tavoshm::Field& field, const std::uint16_t* registers) {
    fieldmap::Entry entry;
    entry.field = &field;
    const auto current_text = [](int offset) { return std::string(shm_read(offset, 1)); };
    std::string error;
    const std::optional<fieldmap::WriteCall> call =
        fieldmap::write_call(entry, item_of(field.kind, registers, encoding_), current_text, error);
    if (!call) return "error: " + error;
    const int status = call->system ? shm_sys_write(call->offset, call->count, call->text.c_str())
                                    : shm_write(call->offset, call->count, call->text.c_str());
    return std::to_string(status);
}

}  // namespace modbus
