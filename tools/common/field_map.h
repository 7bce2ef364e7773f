// The field map: names, units, scales and descriptions for fields of the
// region, written once by the integrator as a CSV file and shared by every
// tool. A field's kind and width always come from the region's map
// (region_map.h), never from the file.
//
// The file, RFC 4180 CSV in UTF-8 (a leading byte-order mark is dropped):
//
//   offset,name,unit,scale,writable,description
//   0x1800,boiler.flow_temp,°C,0.1,yes,"Flow temperature, in tenths"
//
// - The first row that is not blank names the columns, in any order: offset
//   and name are required, unit, scale, writable and description optional,
//   no other column and none twice. Every later row has one field a column;
//   blank lines, and rows whose cells are all empty (",,,,,"), are skipped.
// - offset: decimal, or hex with 0x; the first byte of a field.
// - name: [a-z][a-z0-9_]* groups joined by '.', unique in the file.
// - scale: a decimal number such as 0.1 (no exponent, at most 24
//   characters), not zero, and never on a text field; empty for none.
// - writable: "yes" or empty; "yes" only in the groups clients write (the
//   integer and real banks and the system block's groups).
// - unit and description: any text on one line (no control characters).
// - stale_after: seconds above 0 (a decimal number, as scale): the field is
//   a heartbeat that must change at least that often for the region to be
//   live.
// - low, high: alarm limits in the field's displayed (scaled) units, low
//   not above high; hysteresis (0 or more, with low or high) is how far back
//   a value must come before its alarm clears. deadband (0 or more): how far
//   a value must move before the bridge publishes it again. None of these on
//   a text field; each a decimal number as scale, signed where it may be.
// - Rows in any order, each field and each name once; at most 1 MiB, no
//   field longer than 4096 bytes, no NUL byte.
//
// Every fault is one line "FILE:LINE: fault", LINE being where its row
// begins. The Python module's FieldMap reads the same files by the same rules
// with the same messages.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "region_map.h"

namespace fieldmap {

// The texts of an entry and its numbers are views of the text its map owns
// (see FieldMap), valid while the map lives.

// A decimal number of the map: its nearest double, and its plain text for
// what front ends print (rules, listings).
struct MapNumber {
    bool given = false;
    double value = 0;
    std::string_view text;
};

struct Entry {                    // one named field
    const tavoshm::Field* field;  // kind, width and offset from the region's map
    std::string_view name, unit, description;
    double scale = 1.0;           // multiplies the field's number for display
    bool has_scale = false;
    bool writable = false;
    std::string_view scale_text;  // the scale in plain decimal form (0.5 for .5), for exact products
    MapNumber stale_after;        // seconds: a heartbeat
    MapNumber low, high;          // alarm limits, displayed units
    MapNumber hysteresis;         // before an alarm clears, displayed units (0 when not given)
    MapNumber deadband;           // publish only moves larger than this, displayed units
    int line = 0;                 // where its row begins in the file
};

// Names to indexes by open addressing: a lookup hashes the name once and
// compares it only with the names filed in its run. The names themselves
// stay with the caller, who tells the name of an index (`name_of`).
class NameIndex {
public:
    static constexpr std::uint32_t none = ~std::uint32_t{0};

    // An index with room for `names` names.
    explicit NameIndex(std::size_t names = 0);

    // The name's bytes as little-endian words of eight (the last one filled
    // with zeros), each mixed in by a multiply, then its length: `hash_word`
    // for each word, then `hash_end` (for callers that hold the words).
    static std::uint32_t hash(std::string_view name);
    static constexpr std::uint64_t hash_factor = 0x9E3779B97F4A7C15u;
    static constexpr std::uint64_t hash_word(std::uint64_t mixed, std::uint64_t word) {
        mixed = (mixed ^ word) * hash_factor;
        return mixed ^ mixed >> 29;
    }
    static constexpr std::uint32_t hash_end(std::uint64_t mixed, std::size_t length) {
        return static_cast<std::uint32_t>(((mixed ^ length) * hash_factor) >> 32);
    }

    // The index filed under `name`, or none.
    template <class NameOf>
    std::uint32_t find(std::string_view name, NameOf name_of) const {
        return slots_.empty() ? none : slots_[slot(name, hash(name), name_of)];
    }

    // Files `index` under `name`, whose hash is `hash`, unless one is;
    // returns the one filed before, or none.
    template <class NameOf>
    std::uint32_t add(std::string_view name, std::uint32_t hash, std::uint32_t index, NameOf name_of) {
        std::uint32_t& at = slots_[slot(name, hash, name_of)];
        if (at != none) return at;
        at = index;
        return none;
    }

private:
    template <class NameOf>
    std::size_t slot(std::string_view name, std::uint32_t hash, NameOf name_of) const {
        std::size_t at = hash & (slots_.size() - 1);
        while (slots_[at] != none && name_of(slots_[at]) != name) at = (at + 1) & (slots_.size() - 1);
        return at;
    }
    std::vector<std::uint32_t> slots_;  // a power of two, at least twice the names
};

// What a map's entries view: the file's bytes, and the texts made of them
// (fields with doubled quotes, numbers in plain form). Neither moves while
// it lives.
struct MapText {
    std::unique_ptr<char[]> file;
    std::list<std::string> made;  // a list: its strings never move
};

// A map moves and copies as a whole: its entries keep viewing the one text
// that all its copies share.
class FieldMap {
public:
    const Entry* by_offset(int offset) const;      // null when unnamed
    const Entry* by_name(std::string_view) const;  // null when unknown
    const std::vector<Entry>& entries() const;     // in layout order
    bool empty() const;

    // Takes `entries` (any order, already checked: no field or name twice),
    // `names`, the index of their names as they are ordered, and the text
    // they view.
    void assign(std::vector<Entry> entries, NameIndex names, std::shared_ptr<const MapText> text);

private:
    std::shared_ptr<const MapText> text_;  // what entries_ view
    std::vector<Entry> entries_;  // by offset
    NameIndex names_;             // indexes of entries_
};

// The header of the map that `tavoshm map template` writes, which most maps
// keep: the reader knows its columns in advance.
inline constexpr char template_header[] = "offset,name,unit,scale,writable,description";

// The largest map file read.
inline constexpr std::size_t max_map_bytes = 1 << 20;
inline constexpr std::size_t max_field_bytes = 4096;
inline constexpr std::size_t max_scale_chars = 24;
// Where a device keeps its map.
inline constexpr char default_map_path[] = "/etc/tavoshm/fields.csv";

// Reads and checks FILE: false with `error` = "FILE:LINE: what is wrong" on a bad map.
bool load_map(const std::string& path, FieldMap& map, std::string& error);

// The same for a map's text; `path` only names it in the message.
bool parse_map(std::string_view text, const std::string& path, FieldMap& map, std::string& error);

// parse_map with every row read by the full checks, none the quick way: the
// two must agree on every text (the fuzzer holds them to it).
bool parse_map_fully(std::string_view text, const std::string& path, FieldMap& map, std::string& error);

// The map a tool uses: `option` (--map) if given, else $TAVOSHM_MAP, else
// /etc/tavoshm/fields.csv when it exists; "" when none.
std::string find_map(const std::string& option);

// The display text of a named field's value: the library's value text times
// the scale (unchanged for a text or an unscaled field), without the unit.
// The product is exact: 215 times 0.1 is 21.5, with no trailing zeros.
std::string scaled_text(const Entry& entry, std::string_view value_text);

// The write item that stores `value` (as a user gives it, scaled) into the
// entry's field: the value divided by the scale, in the field's own units.
// Empty with `error` set when it doesn't fit the field's kind: a number that
// is not one, not whole for an integer field, out of the kind's range, or a
// text with a comma or longer than the field holds. Says nothing of whether
// the field is writable.
std::optional<std::string> unscaled_item(const Entry& entry, std::string_view value, std::string& error);

// CSV records of `text` as RFC 4180 reads them (the reader under load_map):
// each record's fields and the line it begins on, blank lines left out.
// False with `error` = "LINE: fault" on a malformed record; the records
// before it are kept. A field is a view of `text`, or of the record's own
// copy where quotes were doubled in it: valid while both live.
struct Record {
    int line;
    std::vector<std::string_view> fields;
    std::list<std::string> unescaped;        // fields that held "" (a list: they never move)
    std::vector<std::size_t> with_control;   // which fields hold a control byte, in order
};
bool read_csv(std::string_view text, std::vector<Record>& records, std::string& error);

}  // namespace fieldmap

namespace fieldmap {

// One call of a writer: shm_write when not `system`, else shm_sys_write.
struct WriteCall {
    bool system;
    int offset, count;
    std::string text;
};

// The call that stores `item` (from unscaled_item) into the entry's field
// and leaves the other fields as they are: one field of a bank; a u16 of the
// system block behind empty items (which leave their fields alone); in the
// text group, the texts before the field as `current_text(offset)` reads
// them now, written back. Empty with `error` set for a field outside the
// writers' groups, or a text before it that can't be written back (it holds
// a comma or fills its field).
std::optional<WriteCall> write_call(const Entry& entry, const std::string& item,
                                    const std::function<std::string(int offset)>& current_text, std::string& error);

}  // namespace fieldmap
