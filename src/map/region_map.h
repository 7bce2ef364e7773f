// The region's map: every field of "/shm_tavo" by offset and kind, every
// reserved span and the groups clients may write, written once as rows the
// way the map reads and expanded at compile time into the flat field list.
// The library, the tools, the bridge, the stand-in publisher, the benchmarks
// and the tests all take the layout from here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavoshm {

inline constexpr char object_name[] = "/shm_tavo";  // the POSIX shared-memory object
inline constexpr int region_size = 18848;   // 0x49A0, the mapped length
inline constexpr int upper_area = 0x1800;   // first byte of the upper area

enum class Kind : std::uint8_t { i8, u8, i16, u16, i32, u64, f32, f64, text };

constexpr std::uint16_t width_of(Kind kind) {
    switch (kind) {
    case Kind::i8: case Kind::u8: return 1;
    case Kind::i16: case Kind::u16: return 2;
    case Kind::i32: case Kind::f32: return 4;
    case Kind::u64: case Kind::f64: return 8;
    case Kind::text: break;
    }
    return 0;  // a text field carries its own width
}

// The longest value text of any field, its comma included: an f64 of the
// largest finite magnitude with a minus sign ("-", 309 integer digits, the
// decimal mark, six decimals and the comma), under a one-byte mark.
inline constexpr int longest_value_text = 318;

constexpr const char* name_of(Kind kind) {
    constexpr const char* names[] = {"i8", "u8", "i16", "u16", "i32", "u64", "f32", "f64", "text"};
    return names[static_cast<int>(kind)];
}

// One row of the map. A field run: `count` fields of `kind`, `width` bytes
// each, back to back. A reserved span: `count` bytes. A record row: `count`
// records of `shape`, `width` bytes apart; within a shape, offsets are
// relative to the record's first byte.
enum class RowType : std::uint8_t { fields, reserved, records };

struct Row;
// A record row's own rows. Not a std::span member: GCC 10's span, which
// Debian 11 builds use, can't be a member of the type it spans.
struct Shape {
    const Row* rows;
    std::size_t size;
    constexpr operator std::span<const Row>() const;
};

struct Row {
    std::uint16_t offset;
    RowType type;
    Kind kind;
    std::uint16_t count;
    std::uint16_t width;
    Shape shape;
};

constexpr Shape::operator std::span<const Row>() const { return {rows, size}; }

constexpr Row run(std::uint16_t at, Kind kind, std::uint16_t count) {
    return {at, RowType::fields, kind, count, width_of(kind), {}};
}
constexpr Row texts(std::uint16_t at, std::uint16_t count, std::uint16_t width) {
    return {at, RowType::fields, Kind::text, count, width, {}};
}
constexpr Row reserved(std::uint16_t at, std::uint16_t bytes) { return {at, RowType::reserved, {}, bytes, 1, {}}; }
constexpr Row records(std::uint16_t at, std::span<const Row> shape, std::uint16_t count, std::uint16_t stride) {
    return {at, RowType::records, {}, count, stride, {shape.data(), shape.size()}};
}

namespace map {
using enum Kind;

// The 64-byte record, eight of them from 0x0500.
inline constexpr Row record64[] = {
    run(0, u16, 2),
    run(4, i32, 2),
    run(12, u16, 4),
    run(20, i32, 5),
    run(40, i16, 9),   // signed, unlike the u16 fields above
    reserved(58, 6),
};

// The 52-byte record of block 0x4800. Half of them put their u64 fields on
// 4-byte boundaries.
inline constexpr Row record52[] = {
    run(0, u16, 2),
    run(4, u64, 6),
};

// The groups clients write, each a row of the map below: the two banks
// through shm_write, the system block's texts with their i32 and its u16
// through shm_sys_write.
inline constexpr Row system_texts = texts(0x0800, 2, 32);
inline constexpr Row system_int = run(0x0840, i32, 1);
inline constexpr Row system_u16 = run(0x0844, u16, 12);
inline constexpr Row integer_bank = run(0x1800, i32, 256);
inline constexpr Row real_bank = run(0x1C00, f64, 256);

inline constexpr Row region_map[] = {
    // Low area, 0x0000 to 0x17FF.
    run(0x0000, i8, 4),            // block 0x0000
    run(0x0004, u16, 2),
    run(0x0008, i32, 1),
    run(0x000C, u16, 1),
    reserved(0x000E, 218),
    run(0x00E8, u64, 3),           // block 0x00E8
    run(0x0100, i32, 3),
    run(0x010C, u8, 20),
    run(0x0120, i32, 72),
    run(0x0240, u8, 192),
    run(0x0300, i32, 128),
    records(0x0500, record64, 8, 64),
    run(0x0700, u8, 1),
    run(0x0701, i8, 1),
    reserved(0x0702, 14),
    run(0x0710, f32, 16),
    run(0x0750, f64, 8),
    reserved(0x0790, 112),
    system_texts,                  // system block
    system_int,
    system_u16,
    reserved(0x085C, 4004),

    // Upper area, 0x1800 to 0x49A0.
    integer_bank,
    real_bank,
    reserved(0x2400, 1024),
    run(0x2800, u16, 3),           // block 0x2800
    run(0x2806, u8, 18),
    reserved(0x2818, 1000),
    texts(0x2C00, 2, 36),          // block 0x2C00
    run(0x2C48, i32, 7),
    run(0x2C64, u8, 40),
    run(0x2C8C, i32, 18),
    run(0x2CD4, u8, 24),
    reserved(0x2CEC, 788),
    run(0x3000, f64, 8),           // block 0x3000
    run(0x3040, i32, 4),
    run(0x3050, f64, 9),
    run(0x3098, i32, 2),
    run(0x30A0, f64, 8),
    run(0x30E0, i32, 2),
    run(0x30E8, f64, 16),
    run(0x3168, i32, 5),
    run(0x317C, u16, 2),
    run(0x3180, i32, 2),
    run(0x3188, f64, 18),
    run(0x3218, u8, 4),
    run(0x321C, i32, 18),
    run(0x3264, u16, 2),
    run(0x3268, i32, 2),
    run(0x3270, f64, 4),
    run(0x3290, i32, 1),
    reserved(0x3294, 1364),
    run(0x37E8, f64, 3),           // block 0x37E8
    reserved(0x3800, 4096),
    run(0x4800, u64, 3),           // block 0x4800
    records(0x4818, record52, 8, 52),  // the region's end cuts the eighth after its +20
};

}  // namespace map

// One field of the expanded table.
struct Field {
    std::uint16_t offset;
    Kind kind;
    std::uint8_t width;
};

// Calls visit(offset, kind, width) for every field of `rows`, in order,
// leaving out fields that would reach past the region's end.
template <typename Visit>
constexpr void for_each_field(std::span<const Row> rows, int base, Visit&& visit) {
    for (const Row& row : rows) {
        const int at = base + row.offset;
        if (row.type == RowType::reserved) continue;
        for (int n = 0; n < row.count; ++n) {
            if (row.type == RowType::records) {
                for_each_field(row.shape, at + n * row.width, visit);
            } else if (at + (n + 1) * row.width <= region_size) {
                visit(at + n * row.width, row.kind, row.width);
            }
        }
    }
}

constexpr std::size_t count_fields() {
    std::size_t n = 0;
    for_each_field(map::region_map, 0, [&](int, Kind, int) { ++n; });
    return n;
}

inline constexpr std::size_t field_count = count_fields();

inline constexpr std::array<Field, field_count> fields = [] {
    std::array<Field, field_count> table{};
    std::size_t n = 0;
    for_each_field(map::region_map, 0, [&](int at, Kind kind, int width) {
        table[n++] = {static_cast<std::uint16_t>(at), kind, static_cast<std::uint8_t>(width)};
    });
    return table;
}();

// The byte just past a row, cut at the region's end.
constexpr int end_in_region(const Row& row, int base) {
    const int end = base + row.offset + row.count * row.width;
    return end < region_size ? end : region_size;
}

// Rows follow each other with no byte between them and none shared, and a
// record's shape fills exactly its stride: so every byte of the region
// belongs to one field or one reserved span.
constexpr bool rows_tile(std::span<const Row> rows, int begin, int end) {
    int at = begin;
    for (const Row& row : rows) {
        if (begin + row.offset != at) return false;
        if (row.type == RowType::records && !rows_tile(row.shape, 0, row.width)) return false;
        at = end_in_region(row, begin);
    }
    return at == end;
}

constexpr bool ascending_without_overlap() {
    for (std::size_t n = 1; n < field_count; ++n)
        if (fields[n].offset < fields[n - 1].offset + fields[n - 1].width) return false;
    return true;
}

constexpr int fields_in(int from, int to) {
    int n = 0;
    for (const Field& field : fields)
        if (field.offset >= from && field.offset < to) ++n;
    return n;
}

constexpr int count_of(Kind kind, int from, int to) {
    int n = 0;
    for (const Field& field : fields)
        if (field.kind == kind && field.offset >= from && field.offset < to) ++n;
    return n;
}

constexpr int low(Kind kind) { return count_of(kind, 0, upper_area); }
constexpr int high(Kind kind) { return count_of(kind, upper_area, region_size); }

namespace map {
static_assert(rows_tile(region_map, 0, region_size));
static_assert(field_count == 1441);
static_assert(fields_in(0, upper_area) == 643 && fields_in(upper_area, region_size) == 798);
static_assert(fields.front().offset == 0 && fields.back().offset == 18840);
static_assert(fields.back().offset + fields.back().width == region_size);
static_assert(ascending_without_overlap());
static_assert(low(i32) == 261 && low(u8) == 213 && low(i16) == 72 && low(u16) == 63 && low(f32) == 16 &&
              low(f64) == 8 && low(i8) == 5 && low(u64) == 3 && low(text) == 2);
static_assert(high(f64) == 322 && high(i32) == 317 && high(u8) == 86 && high(u64) == 48 &&
              high(u16) == 23 && high(text) == 2 && high(i8) == 0 && high(i16) == 0 && high(f32) == 0);
static_assert(fields[642].offset == 0x085A && fields[643].offset == 0x1800);
}  // namespace map


// The byte just past a field run of the map (a run's own end, where
// end_in_region() cuts a row at the region's end).
constexpr int end_of(const Row& row) { return row.offset + row.count * row.width; }

// ---- What clients write -----------------------------------------------------
// Every rule about the writable groups lives here: which offsets they take,
// and which fields a write reaches. The library's writers and every front
// end ask these.

// A group that shm_sys_write takes whole: exactly `count` fields from `offset`.
struct WriteGroup {
    int offset;
    int count;
};

inline constexpr WriteGroup system_text_group{map::system_texts.offset, map::system_texts.count + map::system_int.count};
inline constexpr WriteGroup system_u16_group{map::system_u16.offset, map::system_u16.count};
inline constexpr WriteGroup system_groups[] = {system_text_group, system_u16_group};

// The banks lie back to back: shm_write takes any offset from the first
// byte of the integer bank to the last of the real bank.
inline constexpr int banks_begin = map::integer_bank.offset;
inline constexpr int banks_end = end_of(map::real_bank);

namespace map {
static_assert(system_int.offset == end_of(system_texts), "the system texts' group ends with its i32");
static_assert(end_of(integer_bank) == real_bank.offset, "the banks are one span");
static_assert(integer_bank.count == real_bank.count);
static_assert(integer_bank.kind == Kind::i32 && real_bank.kind == Kind::f64);
static_assert(system_texts.count == 2 && system_text_group.count == 3);
static_assert(system_int.kind == Kind::i32 && system_u16.kind == Kind::u16);
}  // namespace map

// Whether shm_write takes `offset` as its start.
constexpr bool in_banks(int offset) { return offset >= banks_begin && offset < banks_end; }

// The system group that begins at `offset`, or null.
constexpr const WriteGroup* system_group_at(int offset) {
    for (const WriteGroup& group : system_groups)
        if (group.offset == offset) return &group;
    return nullptr;
}

// Whether the field at `offset` lies in a group that clients write.
constexpr bool in_writable_group(int offset) {
    using namespace map;
    for (const Row& row : {system_texts, system_int, system_u16, integer_bank, real_bank})
        if (offset >= row.offset && offset < end_of(row)) return true;
    return false;
}

// The bank fields a write from `offset` (in_banks) reaches with `items`
// items: shm_write rounds the offset down to the field that holds it and
// stops at the end of the bank it starts in.
struct BankReach {
    int first;   // the first field's offset
    int width;   // of each field, and the stride between them
    int count;   // the fields reached
};

template <const Row& bank>
constexpr BankReach reach_in(int offset, int items) {
    const int index = (offset - bank.offset) / bank.width;   // by a constant: no divide on ARMv7
    const int left = bank.count - index;
    return {bank.offset + index * bank.width, bank.width, items < left ? items : left};
}

constexpr BankReach bank_reach(int offset, int items) {
    return offset < map::real_bank.offset ? reach_in<map::integer_bank>(offset, items)
                                          : reach_in<map::real_bank>(offset, items);
}

namespace map {
static_assert(bank_reach(0x1800 + 5, 3).first == 0x1804 && bank_reach(0x1800 + 5, 3).count == 3);
static_assert(bank_reach(0x1BFF, 2).first == 0x1BFC && bank_reach(0x1BFF, 2).count == 1, "stops at its bank's end");
static_assert(bank_reach(0x1C00, 300).width == 8 && bank_reach(0x1C00, 300).count == 256);
}  // namespace map

// Lookup by exact offset: the field that begins at `addr`, or null. The
// successor of a field is the next element of `fields`.
constexpr const Field* find_field(int addr) {
    const Field* at = std::lower_bound(fields.begin(), fields.end(), addr,
                                       [](const Field& field, int offset) { return field.offset < offset; });
    return at != fields.end() && at->offset == addr ? at : nullptr;
}

}  // namespace tavoshm
