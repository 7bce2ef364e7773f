// The field map's reader: CSV records first, then one check after another
// on each row, stopping at the first fault.
#include "field_map.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "csv_stops.h"
#include "decimal.h"
#include "utf8.h"

namespace fieldmap {

// ---- the map ---------------------------------------------------------------

const Entry* FieldMap::by_offset(int offset) const {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), offset,
                               [](const Entry& entry, int value) { return entry.field->offset < value; });
    return at != entries_.end() && at->field->offset == offset ? &*at : nullptr;
}

const Entry* FieldMap::by_name(std::string_view name) const {
    const std::uint32_t at = names_.find(name, [&](std::uint32_t n) { return std::string_view(entries_[n].name); });
    return at == NameIndex::none ? nullptr : &entries_[at];
}

NameIndex::NameIndex(std::size_t names) {
    std::size_t size = 1;
    while (size < 2 * names) size *= 2;
    slots_.assign(names ? size : 0, none);
}

std::uint32_t NameIndex::hash(std::string_view name) {
    std::uint64_t mixed = 0;
    for (std::size_t at = 0; at < name.size(); at += 8) {
        std::uint64_t word = 0;
        for (std::size_t n = at; n < name.size() && n < at + 8; ++n)
            word |= std::uint64_t{static_cast<unsigned char>(name[n])} << 8 * (n - at);
        mixed = hash_word(mixed, word);
    }
    return hash_end(mixed, name.size());
}

const std::vector<Entry>& FieldMap::entries() const { return entries_; }

bool FieldMap::empty() const { return entries_.empty(); }

void FieldMap::assign(std::vector<Entry> entries, NameIndex names, std::shared_ptr<const MapText> text) {
    text_ = std::move(text);
    // In layout order, as most maps are written already, and their index
    // with them; else each entry goes to its field's place (no two share
    // one) and the names are filed anew.
    const auto by_offset = [](const Entry& a, const Entry& b) { return a.field < b.field; };
    if (std::is_sorted(entries.begin(), entries.end(), by_offset)) {
        entries_ = std::move(entries);
        names_ = std::move(names);
        return;
    }
    std::vector<std::size_t> at(tavoshm::field_count, entries.size());
    for (std::size_t n = 0; n < entries.size(); ++n) at[entries[n].field - tavoshm::fields.data()] = n;
    entries_.clear();
    entries_.reserve(entries.size());
    for (const std::size_t n : at)
        if (n < entries.size()) entries_.push_back(std::move(entries[n]));
    names_ = NameIndex(entries_.size());
    for (std::uint32_t n = 0; n < entries_.size(); ++n)
        names_.add(entries_[n].name, NameIndex::hash(entries_[n].name), n, [&](std::uint32_t k) { return std::string_view(entries_[k].name); });
}

// ---- CSV -------------------------------------------------------------------

namespace {

// A line ends at CR LF, LF or a lone CR; returns the length of the line end
// at `at`, 0 when there is none.
std::size_t line_end(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    if (text[at] == '\n') return 1;
    if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    return 0;
}

// Reads the quoted field at `at` (its opening quote), which moves past the
// closing quote. Counts the line ends inside into `line`. (A byte at a
// time: few fields are quoted.)
bool read_quoted(std::string_view text, std::size_t& at, int& line, Record& record, std::string& fault) {
    const std::size_t begin = at + 1;
    bool doubled = false;  // a "" inside, which stands for one "
    bool control = false;
    std::size_t stop = begin;
    for (;; ++stop) {
        if (stop >= text.size()) return fault = "malformed row: a quoted field never closes", false;
        const unsigned char c = text[stop];
        if (c == '"') {
            if (stop + 1 >= text.size() || text[stop + 1] != '"') break;
            doubled = true;
            ++stop;
        } else if (c < 0x20 || c == 0x7F) {
            control = true;
            if (const std::size_t end = line_end(text, stop)) stop += end - 1, ++line;
        }
    }
    at = stop + 1;
    std::string_view field = text.substr(begin, stop - begin);
    if (doubled) {
        std::string& copy = record.unescaped.emplace_back();
        for (std::size_t n = 0; n < field.size(); ++n) copy += field[n], n += field[n] == '"';
        field = copy;
    }
    if (control) record.with_control.push_back(record.fields.size());
    record.fields.push_back(field);
    return true;
}

// Moves `at` past the blank lines there: false when the text ends.
bool skip_blank_lines(std::string_view text, std::size_t& at, int& line) {
    while (std::size_t end = line_end(text, at)) {
        at += end;
        ++line;
    }
    return at < text.size();
}

// Reads the record at `at` into `record`, reusing its room; `at` moves past
// it and `line` past its lines. False with `error` = "LINE: fault" on a
// malformed record.
bool read_record(std::string_view text, std::size_t& at, int& line, Record& record, std::string& error) {
    record.line = line;
    record.fields.clear();
    record.unescaped.clear();
    record.with_control.clear();
    int lines = line;            // a local, in a register: told at the end
    std::size_t begin = at;      // the field's first byte
    bool control = false;        // in the field so far
    bool too_long = false;       // any field
    csv::Stops stops(text, begin);
    for (;;) {
        const std::size_t stop = stops.next();
        const char c = stops.byte_at(stop);
        if (c == ',' || c == '\n' || c == '\r') {
            if (control) record.with_control.push_back(record.fields.size());
            record.fields.emplace_back(text.data() + begin, stop - begin);
            too_long |= stop - begin > max_field_bytes;
            control = false;
            begin = stop + 1;
            if (c == ',') continue;
            at = stop < text.size() ? stop + line_end(text, stop) : stop;
            lines += stop < text.size();
            break;
        }
        if (c != '"' || stop != begin) {
            control |= c != '"';  // a quote inside a field that is not quoted is a byte like others
            continue;
        }
        std::string fault;
        std::size_t after = begin;
        if (!read_quoted(text, after, lines, record, fault))
            return error = std::to_string(record.line) + ": " + fault, false;
        too_long |= record.fields.back().size() > max_field_bytes;
        if (after < text.size() && text[after] == ',') {
            begin = after + 1;
            stops.restart(begin);
            continue;
        }
        const std::size_t end = after < text.size() ? line_end(text, after) : 0;
        if (after < text.size() && !end)
            return error = std::to_string(record.line) + ": malformed row: text after a closing quote", false;
        at = after + end;
        lines += end != 0;
        break;
    }
    line = lines;
    if (too_long)
        return error = std::to_string(record.line) + ": a field longer than " + std::to_string(max_field_bytes) +
                       " bytes",
               false;
    return true;
}

// Reads the row at `at` straight into `cell` by `order` where it is plain,
// as most rows of a map are: no quote, no control byte but its line end, no
// field past the limit, and a field for each column. Then `at` and `line`
// move past it. False for any other row, with `at` and `line` as they were
// (`cell` is then overwritten by the record that read_record reads).
bool read_plain_row(std::string_view text, std::size_t& at, int& line, const std::vector<int>& order,
                    std::string_view* cell) {
    const int* column = order.data();
    const int* const past_columns = column + order.size();
    std::size_t begin = at;      // the field's first byte
    csv::Stops stops(text, begin);
    for (;;) {
        const std::size_t stop = stops.next();
        const char c = stops.byte_at(stop);
        if ((c != ',' && c != '\n' && c != '\r') || column == past_columns || stop - begin > max_field_bytes)
            return false;
        cell[*column++] = std::string_view(text.data() + begin, stop - begin);
        begin = stop + 1;
        if (c == ',') continue;
        if (column != past_columns) return false;
        at = stop < text.size() ? stop + line_end(text, stop) : stop;
        line += stop < text.size();
        return true;
    }
}

}  // namespace

bool read_csv(std::string_view text, std::vector<Record>& records, std::string& error) {
    std::size_t at = 0;
    int line = 1;
    Record record;
    while (skip_blank_lines(text, at, line)) {
        if (!read_record(text, at, line, record, error)) return false;
        records.push_back(std::move(record));  // its views of its own copies stay valid
    }
    return true;
}

// ---- the rows' checks ------------------------------------------------------

namespace {

constexpr std::string_view columns[] = {"offset", "name",      "unit",      "scale",      "writable",   "description",
                                        "stale_after", "low", "high", "hysteresis", "deadband"};
enum Column {
    offset_column, name_column, unit_column, scale_column, writable_column, description_column,
    stale_after_column, low_column, high_column, hysteresis_column, deadband_column
};
constexpr int column_count = std::size(columns);

// A text of the file as a message shows it: printable ASCII as it is, every
// other byte (and ' and \) as \xNN, cut after 40 bytes.
std::string shown(std::string_view text) {
    std::string out = "'";
    for (std::size_t n = 0; n < text.size() && n < 40; ++n) {
        const unsigned char c = text[n];
        if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > 40) out += "...";
    return out + "'";
}

// The nearest double to a decimal number of the file or the command line,
// whatever locale the process runs in. (The floating-point from_chars of the
// static C++ runtime would make every tool need libm.)
double to_double(const std::string& decimal) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(decimal.c_str(), nullptr, c_locale);
}

// Each byte's value as a digit of `base` (10 or 16), and 16 for every other
// byte.
template <unsigned base>
constexpr std::array<unsigned char, 256> digit_values = [] {
    std::array<unsigned char, 256> values{};
    values.fill(16);
    for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<unsigned char>(c - '0');
    if (base == 16)
        for (int c = 'a'; c <= 'f'; ++c) values[c] = values[c - 'a' + 'A'] = static_cast<unsigned char>(c - 'a' + 10);
    return values;
}();

// The states of a name as good_name reads it byte by byte, and the next
// state after each byte: [a-z][a-z0-9_]* groups joined by '.'.
enum NameState : unsigned char { group_start, in_group, not_a_name };
struct NameStates {
    NameState next[3][256];
};
constexpr NameStates name_states = [] {
    NameStates states{};
    for (int c = 0; c < 256; ++c) {
        const bool lower = c >= 'a' && c <= 'z', follows = lower || (c >= '0' && c <= '9') || c == '_';
        states.next[group_start][c] = lower ? in_group : not_a_name;
        states.next[in_group][c] = follows ? in_group : c == '.' ? group_start : not_a_name;
        states.next[not_a_name][c] = not_a_name;
    }
    return states;
}();

// Whether `name` is one; `hash` its hash for the name index.
bool good_name(std::string_view name, std::uint32_t& hash) {
    NameState state = group_start;
    for (const char c : name) state = name_states.next[state][static_cast<unsigned char>(c)];
    hash = NameIndex::hash(name);
    return state == in_group;
}

// The value of the digits of `base` from `at` on, where `at` moves past
// them; the sum stops growing at the region's size. Up to 15 digits it
// can't overflow and is held down once, at the end (offsets have four hex
// digits); longer runs (leading zeros) are held down at each digit after.
template <unsigned base>
std::uint64_t digits_from(std::string_view text, std::size_t& at) {
    const std::array<unsigned char, 256>& values = digit_values<base>;
    constexpr std::uint64_t most = tavoshm::region_size;
    std::uint64_t value = 0;
    for (const std::size_t unchecked = std::min(text.size(), at + 15); at < unchecked; ++at) {
        const unsigned digit = values[static_cast<unsigned char>(text[at])];
        if (digit >= 16) return std::min(value, most);
        value = value * base + digit;
    }
    value = std::min(value, most);
    for (; at < text.size(); ++at) {
        const unsigned digit = values[static_cast<unsigned char>(text[at])];
        if (digit >= 16) break;
        value = std::min(value * base + digit, most);
    }
    return value;
}

// The offset whose digits begin at `at` (decimal, or hex after 0x), where
// `at` moves past them: -1 for no digit, the region's size or more for a
// byte past the region.
[[gnu::always_inline]] inline long offset_at(std::string_view text, std::size_t& at) {
    const bool hex = at + 2 < text.size() && text[at] == '0' && (text[at + 1] | 0x20) == 'x';
    std::size_t past = at + (hex ? 2 : 0);
    const std::size_t first_digit = past;
    const std::uint64_t value = hex ? digits_from<16>(text, past) : digits_from<10>(text, past);
    if (past == first_digit) return -1;
    at = past;
    return static_cast<long>(value);
}

// An offset's cell: its offset, or -1 when it is not one (offset_at).
long parse_offset(std::string_view text) {
    std::size_t past = 0;
    const long offset = offset_at(text, past);
    return past == text.size() ? offset : -1;
}

std::string hex4(int offset) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(offset));
    return text;
}

// The columns' names, joined by `between`.
std::string column_list(std::string_view between) {
    std::string list;
    for (std::string_view column : columns) list.append(list.empty() ? "" : between).append(column);
    return list;
}

// Which column each header field names, or the header's fault.
bool read_header(const Record& header, std::vector<int>& order, std::string& fault) {
    bool seen[column_count] = {};
    for (const std::string_view text : header.fields) {
        const auto at = std::find(std::begin(columns), std::end(columns), text);
        if (at == std::end(columns)) {
            fault = "unknown column " + shown(text) + " (columns: " + column_list(", ") + ")";
            return false;
        }
        const int column = at - std::begin(columns);
        if (seen[column]) {
            fault = "column " + shown(text) + " given twice";
            return false;
        }
        seen[column] = true;
        order.push_back(column);
    }
    if (!seen[offset_column] || !seen[name_column]) {
        fault = std::string("no '") + (seen[offset_column] ? "name" : "offset") + "' column";
        return false;
    }
    return true;
}

// What the rows before told: the fields and names they took.
struct Seen {
    explicit Seen(std::vector<Entry>& room) : entries(room) {}
    std::string_view name_of(std::uint32_t entry) const { return entries[entry].name; }
    // The next entry of the room, to fill.
    Entry& take() {
        if (taken == entries.size()) entries.emplace_back();  // never: the room is as large as a map can be
        return entries[taken++];
    }
    // The field that begins at `offset` (in the region), or none. Most maps
    // are written in layout order: the field after the row before's, first.
    // Inline in both row readers, as each row asks.
    [[gnu::always_inline]] const tavoshm::Field* field_at(long offset) const {
        const tavoshm::Field* next = last ? last + 1 : tavoshm::fields.data();
        return next != tavoshm::fields.end() && next->offset == offset ? next
                                                                       : tavoshm::find_field(static_cast<int>(offset));
    }
    // The line of the row that took `field`, 0 for none yet.
    int first_line(const tavoshm::Field* field) const { return lines[field - tavoshm::fields.data()]; }
    // Marks `field` as taken by the row on `line`, the row before the next.
    void file(const tavoshm::Field* field, int line) {
        lines[field - tavoshm::fields.data()] = line;
        last = field;
    }

    std::vector<Entry>& entries;  // the first `taken` made of rows so far
    std::size_t taken = 0;
    const tavoshm::Field* last = nullptr;                              // the field of the row before
    std::vector<int> lines = std::vector<int>(tavoshm::field_count);  // by field index: its row's line, 0 for none
    NameIndex names = NameIndex(tavoshm::field_count);                // indexes of entries, no more than fields
};

// The fault of an offset that check_offset refused (out of line: rows seldom
// have one).
[[gnu::noinline, gnu::cold]] bool offset_fault(std::string_view text, long offset, const tavoshm::Field* field,
                                                const Seen& seen, std::string& fault) {
    if (text.empty()) return fault = "no offset", false;
    if (offset < 0) return fault = "bad offset " + shown(text) + ": decimal, or hex with 0x", false;
    if (offset >= tavoshm::region_size)
        return fault = "offset " + shown(text) + " lies past the region's " + std::to_string(tavoshm::region_size) +
                       " bytes",
               false;
    if (!field) return fault = "no field begins at offset " + std::to_string(offset) + " (" + hex4(offset) + ")", false;
    return fault = "offset " + std::to_string(offset) + " (" + hex4(offset) + ") given twice, first on line " +
                   std::to_string(seen.first_line(field)),
           false;
}

bool check_offset(std::string_view text, Entry& entry, const Seen& seen, std::string& fault) {
    const long offset = parse_offset(text);  // -1 for an empty text
    if (offset < 0 || offset >= tavoshm::region_size) return offset_fault(text, offset, nullptr, seen, fault);
    entry.field = seen.field_at(offset);
    if (!entry.field || seen.first_line(entry.field))
        return offset_fault(text, offset, entry.field, seen, fault);
    return true;
}

bool check_name(std::string_view text, Entry& entry, Seen& seen, std::string& fault) {
    if (text.empty()) return fault = "no name", false;
    std::uint32_t hash;
    if (!good_name(text, hash))
        return fault = "bad name " + shown(text) +
                       ": lower-case letters, digits and _, from a letter on, groups joined by '.'",
               false;
    entry.name = text;
    // Filed at once (a row that fails a later check ends the reading), so the name is hashed once.
    const auto index = static_cast<std::uint32_t>(&entry - seen.entries.data());
    if (const std::uint32_t first = seen.names.add(text, hash, index, [&](std::uint32_t n) { return seen.name_of(n); });
        first != NameIndex::none)
        return fault = "name '" + std::string(text) + "' given twice, first on line " +
                       std::to_string(seen.entries[first].line),
               false;
    return true;
}

// The plain form of a number, kept: a view of the cell where they agree, as
// they mostly do, else of a copy among the map's texts.
std::string_view kept(const decimal::Number& number, std::string_view cell, std::list<std::string>& made) {
    std::string plain = number.text();
    if (plain == cell) return cell;
    return made.emplace_back(std::move(plain));
}

bool check_scale(std::string_view text, Entry& entry, std::list<std::string>& made, std::string& fault) {
    if (text.empty()) return true;
    std::optional<decimal::Number> number;
    if (text.size() <= max_scale_chars) number = decimal::parse(text);
    if (!number) return fault = "bad scale " + shown(text) + ": a decimal number such as 0.1", false;
    if (number->is_zero()) return fault = "a scale of zero", false;
    if (entry.field->kind == tavoshm::Kind::text) return fault = "a scale on a text field", false;
    entry.scale = to_double(std::string(text));
    entry.has_scale = true;
    entry.scale_text = kept(*number, text, made);  // 0.5 for .5 or +0.50: also a JSON number
    return true;
}

bool check_writable(std::string_view text, Entry& entry, std::string& fault) {
    if (text.empty()) return true;
    if (text != "yes") return fault = "bad writable " + shown(text) + ": yes or empty", false;
    if (!tavoshm::in_writable_group(entry.field->offset))
        return fault = "writable, but " + hex4(entry.field->offset) +
                       " lies in no group that clients write (the banks, the system block's groups)",
               false;
    entry.writable = true;
    return true;
}

// A decimal number of a column, as a scale is written: false with `fault`
// for another text; an empty cell leaves `to` not given.
bool read_number(std::string_view column, std::string_view text, MapNumber& to, std::list<std::string>& made,
                 std::string& fault) {
    if (text.empty()) return true;
    std::optional<decimal::Number> number;
    if (text.size() <= max_scale_chars) number = decimal::parse(text);
    if (!number) return fault = "bad " + std::string(column) + " " + shown(text) + ": a decimal number such as 2.5", false;
    to = {true, to_double(std::string(text)), kept(*number, text, made)};
    return true;
}

// stale_after, low, high, hysteresis and deadband, each read, then the rules
// between them.
bool check_limits(const std::string_view* cell, Entry& entry, std::list<std::string>& made, std::string& fault) {
    static_assert(stale_after_column < deadband_column && deadband_column + 1 == column_count);
    if (std::all_of(cell + stale_after_column, cell + column_count, [](std::string_view c) { return c.empty(); }))
        return true;  // as most rows give none of them
    if (!read_number("stale_after", cell[stale_after_column], entry.stale_after, made, fault) ||
        !read_number("low", cell[low_column], entry.low, made, fault) ||
        !read_number("high", cell[high_column], entry.high, made, fault) ||
        !read_number("hysteresis", cell[hysteresis_column], entry.hysteresis, made, fault) ||
        !read_number("deadband", cell[deadband_column], entry.deadband, made, fault))
        return false;
    if (entry.stale_after.given && entry.stale_after.value <= 0)
        return fault = "stale_after " + std::string(entry.stale_after.text) + ": give seconds above 0", false;
    const bool limited = entry.low.given || entry.high.given;
    if ((limited || entry.hysteresis.given || entry.deadband.given) && entry.field->kind == tavoshm::Kind::text)
        return fault = "a limit on a text field", false;
    if (entry.low.given && entry.high.given && entry.low.value > entry.high.value)
        return fault = "low " + std::string(entry.low.text) + " lies above high " + std::string(entry.high.text), false;
    if (entry.hysteresis.given && !limited) return fault = "a hysteresis without low or high", false;
    if (entry.hysteresis.value < 0) return fault = "a negative hysteresis", false;
    if (entry.deadband.value < 0) return fault = "a negative deadband", false;
    return true;
}

bool control_fault(std::string_view column, std::string& fault) {
    fault = "a control character in the " + std::string(column);
    return false;
}

// `control`: whether the text holds a control byte, as the reader found.
bool check_text(std::string_view column, std::string_view text, bool control, std::string_view& to,
                std::string& fault) {
    if (control) return control_fault(column, fault);
    to = text;
    return true;
}

// Puts a record's fields into `cell` by column, and marks in `control` the
// columns whose field holds a control byte; false with `fault` when it has
// not one field a column of the header.
bool place_fields(const Record& record, const std::vector<int>& order, std::string_view* cell, bool* control,
                  std::string& fault) {
    if (record.fields.size() != order.size())
        return fault = "malformed row: " + std::to_string(record.fields.size()) + " fields, the header has " +
                       std::to_string(order.size()),
               false;
    const int* column = order.data();
    for (const std::string_view field : record.fields) cell[*column++] = field;
    std::fill(control, control + column_count, false);
    for (const std::size_t field : record.with_control) control[order[field]] = true;
    return true;
}

// Checks a row's cells into `entry`. `cell`: the row's fields by column,
// empty for the columns the header doesn't give (the same in every row);
// `control`: which of them hold a control byte.
bool check_cells(const std::string_view* cell, const bool* control, Seen& seen, Entry& entry,
                 std::list<std::string>& made, std::string& fault) {
    return check_offset(cell[offset_column], entry, seen, fault) &&
           check_name(cell[name_column], entry, seen, fault) &&
           check_scale(cell[scale_column], entry, made, fault) &&
           check_writable(cell[writable_column], entry, fault) &&
           check_text("unit", cell[unit_column], control[unit_column], entry.unit, fault) &&
           check_text("description", cell[description_column], control[description_column], entry.description,
                      fault) &&
           check_limits(cell, entry, made, fault);
}

// ---- the quick reading of usual rows ----------------------------------------
//
// Most rows of a map are plain and short: a field a column, no quote and no
// control byte, an offset, a name, perhaps a unit or a description, and
// nothing else. read_quick_row reads such a row and files its entry in one
// pass over its bytes. Any other row, and any row with a fault, it leaves
// as it was for the full checks above, which read it by the same rules and
// tell the fault: the two agree on every row the quick one takes.

#if defined(__SSE2__)

// Where a row's fields go in the quick reading: its offset, name, unit and
// description, or among the other columns, which it leaves empty.
enum QuickSlot : unsigned char { quick_offset, quick_name, quick_unit, quick_description, quick_other };

constexpr QuickSlot quick_slot(int column) {
    return column == offset_column        ? quick_offset
           : column == name_column        ? quick_name
           : column == unit_column        ? quick_unit
           : column == description_column ? quick_description
                                          : quick_other;
}

// The columns of a header, as read_quick_row reads them: known while the
// reader is compiled for the template's header (QuickTemplate), else told
// by the header read (QuickColumns).
struct QuickColumns {
    QuickColumns() = default;  // none: no header read yet
    explicit QuickColumns(const std::vector<int>& order) {
        for (const int column : order) slots.push_back(quick_slot(column));
    }
    std::vector<QuickSlot> slots;
};

constexpr int template_columns[] = {offset_column,   name_column,     unit_column,
                                    scale_column,    writable_column, description_column};
struct QuickTemplate {
    static constexpr std::array<QuickSlot, std::size(template_columns)> slots = [] {
        std::array<QuickSlot, std::size(template_columns)> slots{};
        for (std::size_t n = 0; n < slots.size(); ++n) slots[n] = quick_slot(template_columns[n]);
        return slots;
    }();
};
static_assert([] {
    std::string_view header = template_header;
    for (const int column : template_columns) {
        if (header.substr(0, columns[column].size()) != columns[column]) return false;
        header.remove_prefix(columns[column].size());
        if (!header.empty() && header[0] == ',') header.remove_prefix(1);
    }
    return header.empty();
}(), "template_columns are the columns of template_header, in its order");

bool is_template_header(const std::vector<int>& order) {
    return std::equal(order.begin(), order.end(), std::begin(template_columns), std::end(template_columns));
}

// The name that begins at `at`, at most 15 bytes with 16 to read, told and
// hashed by SSE2's compares of 16 bytes at once; `at` moves past it. False
// for a bad name, one not so short, or too near the text's end.
[[gnu::always_inline]] inline bool quick_name_at(std::string_view text, std::size_t& at, std::uint32_t& hash) {
    if (text.size() - at < csv::block) return false;
    __m128i v;
    std::memcpy(&v, text.data() + at, csv::block);
    const auto within = [&](char low, char high) {  // low <= byte <= high
        const __m128i from_low = _mm_sub_epi8(v, _mm_set1_epi8(low));
        return _mm_cmpeq_epi8(_mm_min_epu8(from_low, _mm_set1_epi8(static_cast<char>(high - low))), from_low);
    };
    const auto bits = [](__m128i set) { return static_cast<std::uint32_t>(_mm_movemask_epi8(set)); };
    const __m128i lower = within('a', 'z');
    const std::uint32_t lowers = bits(lower), dots = bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    const std::uint32_t name_bytes =
        bits(_mm_or_si128(_mm_or_si128(lower, within('0', '9')), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')))) | dots;
    const std::uint32_t past = ~name_bytes & 0xFFFF;
    if (past == 0) return false;  // 16 bytes or more
    const unsigned length = std::countr_zero(past);
    const std::uint32_t in_name = (1u << length) - 1;
    // A letter first; after each dot a letter of the name (so never a dot last).
    if (!(lowers & 1) || ((dots & in_name) << 1 & ~(lowers & in_name))) return false;

    alignas(16) static constexpr unsigned char ones[2 * csv::block] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    __m128i keep;  // the name's bytes, and zeros past it
    std::memcpy(&keep, ones + csv::block - length, csv::block);
    std::uint64_t words[2];
    const __m128i kept = _mm_and_si128(v, keep);
    std::memcpy(words, &kept, sizeof words);
    std::uint64_t mixed = NameIndex::hash_word(0, words[0]);
    if (length > 8) mixed = NameIndex::hash_word(mixed, words[1]);
    hash = NameIndex::hash_end(mixed, length);
    at += length;
    return true;
}

// Where the text from `at` meets its first stop (csv_stops.h): at once for
// an empty field, as many units are.
[[gnu::always_inline]] inline std::size_t quick_stop_from(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == ',') return at;
    for (std::size_t window = at;; window += csv::block)
        if (const std::uint32_t found = csv::stops_at(text, window)) return window + std::countr_zero(found);
}

// Reads, checks and files the row at `at` as its entry where it is of the
// usual kind (above); then `at` and `line` move past it. False for any
// other row, with nothing changed.
template <class Columns>
bool read_quick_row(std::string_view text, std::size_t& at, int& line, const Columns& layout, Seen& seen) {
    const std::size_t first = at, size = text.size();
    std::string_view field[quick_other] = {};
    long offset = -1;
    std::uint32_t hash = 0;
    std::size_t n = first;
    char after = ',';  // the byte that ends the field before
#pragma GCC unroll column_count  // for QuickTemplate, its columns become straight code
    for (const QuickSlot slot : layout.slots) {
        if (after != ',') return false;
        const std::size_t begin = n;
        switch (slot) {
        case quick_offset:
            if ((offset = offset_at(text, n)) < 0) return false;
            break;
        case quick_name:
            if (!quick_name_at(text, n, hash)) return false;
            break;
        case quick_unit:
        case quick_description:
            n = quick_stop_from(text, n);
            break;
        case quick_other:
            break;  // empty, or the byte after isn't a comma or a line end
        }
        if (slot != quick_other) field[slot] = std::string_view(text.data() + begin, n - begin);
        after = n < size ? text[n] : '\n';
        ++n;
    }
    const std::size_t stop = n - 1;
    if ((after != '\n' && after != '\r') || stop - first > max_field_bytes) return false;
    if (offset < 0 || offset >= tavoshm::region_size || field[quick_name].empty()) return false;

    const tavoshm::Field* found = seen.field_at(offset);
    if (!found || seen.first_line(found)) return false;
    const auto index = static_cast<std::uint32_t>(seen.taken);
    if (seen.names.add(field[quick_name], hash, index, [&](std::uint32_t k) { return seen.name_of(k); }) !=
        NameIndex::none)
        return false;  // filed before: the full checks tell where

    Entry& entry = seen.take();
    entry.field = found;
    entry.name = field[quick_name];
    entry.unit = field[quick_unit];
    entry.description = field[quick_description];
    entry.line = line;
    seen.file(found, line);
    at = stop < size ? stop + line_end(text, stop) : stop;
    line += stop < size;
    return true;
}

#endif

// The line of byte `at`: one more than the line ends before it.
int line_of(std::string_view text, std::size_t at) {
    int line = 1;
    for (std::size_t n = 0; n < at;) {
        const std::size_t end = line_end(text, n);
        if (end && n + end <= at) ++line;
        n += end ? end : 1;
    }
    return line;
}

}  // namespace

namespace {

// Reads the map of the first `size` bytes of `owned->file`, which its entries view.
// `quick`: usual rows read the quick way (where the processor has SSE2).
bool parse_owned(std::shared_ptr<MapText> owned, std::size_t size, const std::string& path, FieldMap& map,
                 std::string& error, [[maybe_unused]] bool quick) {
    std::string_view text(owned->file.get(), size);
    auto fail = [&](int line, const std::string& fault) {
        error = path + ":" + std::to_string(line) + ": " + fault;
        return false;
    };
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) return fail(line_of(text, nul), "a NUL byte");
    if (std::size_t bad = utf8::first_bad(text); bad < text.size()) return fail(line_of(text, bad), "not UTF-8");

    // Room for the most entries the text can hold, made at once: a row takes
    // four bytes at the least ("0,a" and a line end), and a map names each
    // field once at the most.
    std::vector<Entry> entries(std::min(text.size() / 4 + 1, tavoshm::field_count));
    Seen seen(entries);
    std::vector<int> order;  // the header's columns: empty until it is read
    std::string_view cell[column_count] = {};
    Record record;
    std::string fault, csv_error;
    bool well_formed = true;
    std::size_t at = 0;
    int line = 1;
    const bool no_control[column_count] = {};
    bool control[column_count] = {};
    const auto empty = [](std::string_view f) { return f.empty(); };
#if defined(__SSE2__)
    QuickColumns header_layout;  // for read_quick_row, once the header is read
    bool template_layout = false;  // the header is the template's
#endif
    while (skip_blank_lines(text, at, line)) {
#if defined(__SSE2__)
        if (quick && (template_layout ? read_quick_row(text, at, line, QuickTemplate(), seen)
                      : !header_layout.slots.empty() && read_quick_row(text, at, line, header_layout, seen)))
            continue;
#endif
        const int row_line = line;
        const bool* row_control = no_control;
        if (order.empty() || !read_plain_row(text, at, line, order, cell)) {
            if (!read_record(text, at, line, record, csv_error)) {
                well_formed = false;  // told once the rows before it pass
                break;
            }
            // A row of empty cells, as a spreadsheet saves an empty row, is a blank line.
            if (std::all_of(record.fields.begin(), record.fields.end(), empty)) continue;
            if (order.empty()) {
                if (!read_header(record, order, fault)) return fail(row_line, fault);
#if defined(__SSE2__)
                template_layout = is_template_header(order);
                header_layout = QuickColumns(order);
#endif
                continue;
            }
            if (!place_fields(record, order, cell, control, fault)) return fail(row_line, fault);
            row_control = control;
            owned->made.splice(owned->made.end(), record.unescaped);  // the entry may view them
        } else if (std::all_of(order.begin(), order.end(), [&](int column) { return cell[column].empty(); })) {
            continue;  // a blank line, as above
        }
        Entry& entry = seen.take();
        entry.line = row_line;
        if (!check_cells(cell, row_control, seen, entry, owned->made, fault)) return fail(row_line, fault);
        seen.file(entry.field, entry.line);
    }
    if (!well_formed) {
        error = path + ":" + csv_error;
        return false;
    }
    if (order.empty()) return fail(1, "no header row (" + column_list(",") + ")");
    entries.resize(seen.taken);
    map.assign(std::move(entries), std::move(seen.names), std::move(owned));
    return true;
}

}  // namespace

namespace {

bool parse_copy(std::string_view text, const std::string& path, FieldMap& map, std::string& error, bool quick) {
    auto owned = std::make_shared<MapText>();
    owned->file.reset(new char[text.size()]);
    std::copy(text.begin(), text.end(), owned->file.get());
    return parse_owned(std::move(owned), text.size(), path, map, error, quick);
}

}  // namespace

bool parse_map(std::string_view text, const std::string& path, FieldMap& map, std::string& error) {
    return parse_copy(text, path, map, error, true);
}

bool parse_map_fully(std::string_view text, const std::string& path, FieldMap& map, std::string& error) {
    return parse_copy(text, path, map, error, false);
}

bool load_map(const std::string& path, FieldMap& map, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = path + ": can't open: " + std::strerror(errno);
        return false;
    }
    // As large as the file (a byte more tells one that grew), never more than
    // one byte past the limit: nothing is filled that the file doesn't fill.
    struct stat info;
    const std::size_t expected = fstat(fileno(file), &info) == 0 && info.st_size >= 0
                                     ? std::min<std::size_t>(info.st_size, max_map_bytes) + 1
                                     : max_map_bytes + 1;
    std::unique_ptr<char[]> text;  // not zero-filled: only what the file fills is read
    std::size_t length = 0;
    for (std::size_t room = expected; length < max_map_bytes + 1; room = max_map_bytes + 1) {
        std::unique_ptr<char[]> larger(new char[room]);
        std::copy_n(text.get(), length, larger.get());
        text = std::move(larger);
        length += std::fread(text.get() + length, 1, room - length, file);
        if (length < room) break;  // the end, or a fault
    }
    const bool failed = std::ferror(file);
    const int read_errno = errno;
    std::fclose(file);
    if (failed) {
        error = path + ": can't read: " + std::strerror(read_errno);
        return false;
    }
    if (length > max_map_bytes) {
        error = path + ": larger than " + std::to_string(max_map_bytes) + " bytes, more than any map needs";
        return false;
    }
    auto owned = std::make_shared<MapText>();
    owned->file = std::move(text);
    return parse_owned(std::move(owned), length, path, map, error, true);
}

std::string find_map(const std::string& option) {
    if (!option.empty()) return option;
    if (const char* from_environment = std::getenv("TAVOSHM_MAP"); from_environment && *from_environment)
        return from_environment;
    struct stat info;
    if (stat(default_map_path, &info) == 0) return default_map_path;
    return "";
}

// ---- values ----------------------------------------------------------------

std::string scaled_text(const Entry& entry, std::string_view value_text) {
    if (!entry.has_scale || entry.field->kind == tavoshm::Kind::text) return std::string(value_text);
    const std::optional<decimal::Number> scale = decimal::parse(entry.scale_text);
    // inf, -inf and nan, as %f writes them: a sign at most changes.
    if (value_text.find_first_of("in") != std::string_view::npos) {
        if (value_text.find("nan") != std::string_view::npos) return "nan";
        const bool negative = (value_text[0] == '-') != scale->negative;
        return negative ? "-inf" : "inf";
    }
    const std::optional<decimal::Number> value = decimal::parse(value_text);
    if (!value) return std::string(value_text);
    return decimal::multiply(*value, *scale).text();
}

namespace {

bool integer_kind(tavoshm::Kind kind) {
    using tavoshm::Kind;
    return kind != Kind::f32 && kind != Kind::f64 && kind != Kind::text;
}

// The range of an integer kind.
void range_of(tavoshm::Kind kind, double& low, double& high) {
    using tavoshm::Kind;
    switch (kind) {
    case Kind::i8: low = -128, high = 127; return;
    case Kind::u8: low = 0, high = 255; return;
    case Kind::i16: low = -32768, high = 32767; return;
    case Kind::u16: low = 0, high = 65535; return;
    case Kind::i32: low = -2147483648.0, high = 2147483647.0; return;
    default: low = 0, high = 18446744073709551615.0; return;
    }
}

std::optional<std::string> text_item(const Entry& entry, std::string_view value, std::string& error) {
    if (value.find(',') != std::string_view::npos) {
        error = "a text field can't hold a comma";
        return std::nullopt;
    }
    if (value.size() >= entry.field->width) {
        error = "a text of " + std::to_string(value.size()) + " bytes is too long for this field (at most " +
                std::to_string(entry.field->width - 1) + ")";
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

std::optional<std::string> unscaled_item(const Entry& entry, std::string_view value, std::string& error) {
    const tavoshm::Kind kind = entry.field->kind;
    if (kind == tavoshm::Kind::text) return text_item(entry, value, error);
    const std::optional<decimal::Number> number = value.size() <= 64 ? decimal::parse(value) : std::nullopt;
    if (!number) {
        error = shown(value) + " is no decimal number (such as 21.5 or -3)";   // the sender's bytes escaped
        return std::nullopt;
    }
    // Divided in decimal: 0.3 over a scale of 0.1 is 3, where doubles give 2.9999999999999996.
    const double unscaled =
        entry.has_scale ? to_double(decimal::quotient_text(*number, *decimal::parse(entry.scale_text)))
                        : to_double(std::string(value));

    if (!integer_kind(kind)) {
        const double limit = kind == tavoshm::Kind::f32 ? 3.4028234663852886e38 : 1.7976931348623157e308;
        if (!std::isfinite(unscaled) || std::fabs(unscaled) > limit) {
            error = "the value is out of the range of " + std::string(tavoshm::name_of(kind));
            return std::nullopt;
        }
        // In the process's numeric locale, which the writer reads items in;
        // 17 digits give the double back exactly.
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", unscaled);
        return std::string(text);
    }

    double low, high;
    range_of(kind, low, high);
    const std::string per_scale = entry.has_scale ? " divided by the scale " + std::string(entry.scale_text) : "";
    if (!(unscaled >= low - 0.5 && unscaled <= high + 0.5)) {
        error = "the value" + per_scale + " is out of the range of " + std::string(tavoshm::name_of(kind));
        return std::nullopt;
    }
    // Whole only if the product of the nearest whole number and the scale
    // gives the value back exactly; doubles from 2^53 on can't tell.
    if (std::fabs(unscaled) >= 9007199254740992.0) {
        error = "the value" + per_scale + " is too large to set exactly";
        return std::nullopt;
    }
    const long long whole = static_cast<long long>(unscaled + (unscaled < 0 ? -0.5 : 0.5));
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
    const std::string item(digits, end);
    decimal::Number back = *decimal::parse(item);
    if (entry.has_scale) back = decimal::multiply(back, *decimal::parse(entry.scale_text));
    if (back.text() != number->text()) {
        error = "the value" + per_scale + " is not a whole number, as " + std::string(tavoshm::name_of(kind)) +
                " needs";
        return std::nullopt;
    }
    return item;
}

}  // namespace fieldmap

namespace fieldmap {

std::optional<WriteCall> write_call(const Entry& entry, const std::string& item,
                                    const std::function<std::string(int offset)>& current_text, std::string& error) {
    const int offset = entry.field->offset;
    if (tavoshm::in_banks(offset)) return WriteCall{false, offset, 1, item};

    const tavoshm::WriteGroup& numbers = tavoshm::system_u16_group;
    const int width = tavoshm::map::system_u16.width;
    if (offset >= numbers.offset && offset < numbers.offset + numbers.count * width)
        return WriteCall{true, numbers.offset, numbers.count, std::string((offset - numbers.offset) / width, ',') + item};

    const tavoshm::WriteGroup& texts = tavoshm::system_text_group;
    const tavoshm::Row& text_row = tavoshm::map::system_texts;
    if (offset >= texts.offset && offset <= tavoshm::map::system_int.offset) {
        // Text items always store: the texts before the field go back as they are.
        std::string text;
        for (int at = text_row.offset; at < offset; at += text_row.width) {
            const std::string before = current_text(at);
            if (before.find(',') != std::string::npos || before.size() >= text_row.width) {
                error = "the text at " + std::to_string(at) + " before it can't be written back as it is";
                return std::nullopt;
            }
            text += before + ",";
        }
        return WriteCall{true, texts.offset, texts.count, text + item};
    }
    error = "no writer stores the field at " + std::to_string(offset);
    return std::nullopt;
}

}  // namespace fieldmap
