// The read path's index of the region: the map's fields grouped into runs
// that the walk forms in one loop each, and a block index that finds the run
// of an offset in a few steps. Only the read path includes this.
#pragma once

#include <bit>

#include "region_map.h"

namespace tavoshm {
namespace {

// A run of the walk: `count` fields of one kind back to back from `offset`,
// `width` bytes each, the fields numbered `first` onwards in `fields`. The
// walk forms the value texts of a run in one loop for its kind. A text field
// is a run of its own: its width is no power of two, and no loop gains from
// the two neighbours that some texts have.
struct Run {
    std::uint16_t offset;
    std::uint16_t end;  // the byte after its last field
    std::uint16_t count;
    std::uint16_t first;
    Kind kind;
    std::uint8_t width;
    // Fields begin 1 << shift bytes apart: the width, a power of two, but
    // for a text, which stands alone, the power of two at or above its
    // width, so that no offset inside it names a second field.
    std::uint8_t shift;
};

constexpr bool continues_run(const Field& previous, const Field& field) {
    return field.kind == previous.kind && field.kind != Kind::text &&
           field.offset == previous.offset + previous.width;
}

constexpr std::size_t count_runs() {
    std::size_t n = 1;
    for (std::size_t k = 1; k < field_count; ++k) n += !continues_run(fields[k - 1], fields[k]);
    return n;
}

inline constexpr std::size_t run_count = count_runs();

inline constexpr std::array<Run, run_count> runs = [] {
    std::array<Run, run_count> table{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < field_count; ++k) {
        const Field& field = fields[k];
        if (k == 0 || !continues_run(fields[k - 1], field))
            table[n++] = {field.offset, field.offset, 0, static_cast<std::uint16_t>(k), field.kind, field.width,
                          static_cast<std::uint8_t>(std::bit_width(field.width - 1u))};
        ++table[n - 1].count;
        table[n - 1].end = static_cast<std::uint16_t>(field.offset + field.width);
    }
    return table;
}();

// Every field lies in exactly one run, in order, at the run's offset plus a
// whole number of widths; a width other than a text's is a power of two.
constexpr bool runs_match_fields() {
    std::size_t k = 0;
    for (const Run& run : runs) {
        if (run.first != k || run.end != run.offset + run.count * run.width) return false;
        if (run.kind == Kind::text ? run.count != 1 || (1 << run.shift) < run.width : run.width != 1 << run.shift)
            return false;
        for (int n = 0; n < run.count; ++n, ++k) {
            const Field& field = fields[k];
            if (field.kind != run.kind || field.width != run.width || field.offset != run.offset + n * run.width)
                return false;
        }
    }
    return k == field_count;
}

static_assert(runs_match_fields());
static_assert(run_count == 103);

// Where a field lies for the walk: the number of its run in `runs`, and its
// number within the run.
struct Place {
    int run;  // -1 where no field begins
    int index;

    constexpr bool found() const { return run >= 0; }
};

// For each 64-byte block of the region, the number of the first run that
// ends past the block's first byte. A lookup starts there and passes over
// the few runs that end inside the block: at most five, in a 64-byte record.
inline constexpr int block_size = 64;
inline constexpr int block_count = (region_size + block_size - 1) / block_size;

inline constexpr auto first_run_of_block = [] {
    std::array<std::uint8_t, block_count> index{};
    std::size_t run = 0;
    for (int block = 0; block < block_count; ++block) {
        while (runs[run].end <= block * block_size) ++run;
        index[block] = static_cast<std::uint8_t>(run);
    }
    return index;
}();
static_assert(run_count <= 256, "a run's number must fit the block index");
static_assert(runs.back().end == region_size, "every lookup in the region ends at a run");

// Lookup by exact offset: the place of the field that begins at `addr`. The
// successor of the last field of a run is the first field of the next run.
constexpr Place locate(int addr) {
    constexpr Place nowhere{-1, 0};
    if (addr < 0 || addr >= region_size) return nowhere;
    int run = first_run_of_block[addr / block_size];
    while (runs[run].end <= addr) ++run;
    const int into = addr - runs[run].offset;
    if (into < 0) return nowhere;  // in the reserved span before the run
    const int index = into >> runs[run].shift;
    if (index << runs[run].shift != into) return nowhere;  // inside a field
    return {run, index};
}

}  // namespace
}  // namespace tavoshm
