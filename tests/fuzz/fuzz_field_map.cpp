// The field map's reader over arbitrary files: every input is a map or one
// fault line "fuzz.csv:LINE: fault" with LINE inside the file; a map's
// entries name real fields, once each, and are found by offset and by name.
// The values of named fields then go through the display and write forms
// with fuzzed value texts, in a copy of the map that outlives the one read
// (its entries view the text they share), whose texts are the fields that
// the CSV reader alone reads, and the same as when every row goes through
// the full checks. The reader's two ways of finding
// its stops (SSE2 here, words on other processors) agree on every block.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "csv_stops.h"
#include "field_map.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail = "") {
    fprintf(stderr, "FINDING: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    abort();
}

void check_fault(const std::string& text, const std::string& error) {
    const std::string head = "fuzz.csv:";
    if (error.compare(0, head.size(), head) != 0) finding("fault line without the file's name:", error);
    if (error.find('\n') != std::string::npos) finding("fault of more than one line:", error);
    const long line = strtol(error.c_str() + head.size(), nullptr, 10);
    const long lines = 1 + std::count(text.begin(), text.end(), '\n') + std::count(text.begin(), text.end(), '\r');
    if (line < 1 || line > lines) finding("fault line outside the file:", error);
}

void check_map(const fieldmap::FieldMap& map, FuzzedDataProvider& data) {
    int previous = -1;
    for (const fieldmap::Entry& entry : map.entries()) {
        if (!entry.field || tavoshm::find_field(entry.field->offset) != entry.field) finding("entry of no field");
        if (entry.field->offset <= previous) finding("entries out of layout order or twice");
        previous = entry.field->offset;
        if (map.by_offset(entry.field->offset) != &entry || map.by_name(entry.name) != &entry)
            finding("entry not found again:", entry.name);
        if (entry.writable && !tavoshm::in_writable_group(entry.field->offset)) finding("writable outside the groups");
        if (entry.has_scale && (entry.scale == 0 || entry.field->kind == tavoshm::Kind::text)) finding("bad scale kept");

        std::string error;
        const std::string value = data.ConsumeRandomLengthString(80);
        fieldmap::scaled_text(entry, value);
        if (const auto item = fieldmap::unscaled_item(entry, value, error)) {
            if (item->find(',') != std::string::npos) finding("an item with a comma:", *item);
            const auto read_back = [](int) { return std::string("kept"); };
            if (entry.writable && !fieldmap::write_call(entry, *item, read_back, error)) finding("writable but no writer");
        } else if (error.empty()) {
            finding("refused without a reason");
        }
    }
}

// Each entry's name, unit and description are its row's fields as the CSV
// reader alone reads them (the map reader takes plain rows a shorter way).
void check_fields(std::string text, const fieldmap::FieldMap& map) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<fieldmap::Record> records;
    std::string error;
    if (!fieldmap::read_csv(text, records, error)) finding("a map that the CSV reader refuses:", error);
    const auto named = [](const fieldmap::Record& r) {
        return std::any_of(r.fields.begin(), r.fields.end(), [](std::string_view f) { return !f.empty(); });
    };
    const auto header = std::find_if(records.begin(), records.end(), named);
    if (header == records.end()) finding("a map without a header");
    const auto column = [&](std::string_view name) -> long {
        const auto at = std::find(header->fields.begin(), header->fields.end(), name);
        return at == header->fields.end() ? -1 : at - header->fields.begin();
    };
    const long name = column("name"), unit = column("unit"), description = column("description");
    for (const fieldmap::Entry& entry : map.entries()) {
        const auto row = std::find_if(records.begin(), records.end(), [&](const fieldmap::Record& r) { return r.line == entry.line; });
        if (row == records.end()) finding("an entry of no row:", entry.name);
        if (row->fields[name] != entry.name) finding("a name other than its field:", entry.name);
        if ((unit < 0 ? std::string_view() : row->fields[unit]) != entry.unit) finding("a unit other than its field:", entry.unit);
        if ((description < 0 ? std::string_view() : row->fields[description]) != entry.description)
            finding("a description other than its field:", entry.description);
    }
}

// The quick reading of usual rows and the full checks of every row give the
// same map or the same fault.
void check_quick_rows(const std::string& text, bool read, const std::string& error, const fieldmap::FieldMap& map) {
    fieldmap::FieldMap full;
    std::string full_error;
    if (fieldmap::parse_map_fully(text, "fuzz.csv", full, full_error) != read || full_error != error)
        finding("the quick and the full reading differ:", error + " | " + full_error);
    if (!read) return;
    const auto same_number = [](const fieldmap::MapNumber& a, const fieldmap::MapNumber& b) {
        return a.given == b.given && (a.value == b.value || (a.value != a.value && b.value != b.value)) && a.text == b.text;
    };
    const auto& quick = map.entries();
    const auto& slow = full.entries();
    if (quick.size() != slow.size()) finding("the quick and the full reading differ in entries");
    for (std::size_t n = 0; n < quick.size(); ++n) {
        const fieldmap::Entry &a = quick[n], &b = slow[n];
        if (a.field != b.field || a.line != b.line || a.name != b.name || a.unit != b.unit ||
            a.description != b.description || a.has_scale != b.has_scale || a.scale_text != b.scale_text ||
            a.writable != b.writable || !same_number(a.stale_after, b.stale_after) || !same_number(a.low, b.low) ||
            !same_number(a.high, b.high) || !same_number(a.hysteresis, b.hysteresis) ||
            !same_number(a.deadband, b.deadband) || (a.scale != b.scale && a.scale == a.scale))
            finding("the quick and the full reading differ at", a.name);
        if (full.by_name(a.name) != &b) finding("the full reading's name index misses", a.name);
    }
}

void check_stops(const std::string& text) {
#if defined(__SSE2__)
    namespace csv = fieldmap::csv;
    for (std::size_t at = 0; at + csv::block <= text.size(); ++at)
        if (csv::stops_sse2(text.data() + at) != csv::stops_words(text.data() + at)) finding("stops differ at", std::to_string(at));
#else
    (void)text;
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const std::string text = data.ConsumeRandomLengthString(size);
    check_stops(text);
    fieldmap::FieldMap copy;
    std::string error;
    {
        fieldmap::FieldMap map;
        const bool read = fieldmap::parse_map(text, "fuzz.csv", map, error);
        check_quick_rows(text, read, error, map);
        if (!read) {
            check_fault(text, error);
            return 0;
        }
        if (!error.empty()) finding("accepted with a fault:", error);
        copy = map;
    }
    check_fields(text, copy);
    check_map(copy, data);
    return 0;
}
