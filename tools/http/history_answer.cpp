// The answers of /api/history (history_answer.h).
#include "history_answer.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "args.h"
#include "escape.h"
#include "region_map.h"
#include "utc_time.h"

namespace http {
namespace {

// Turns the arguments of a history request into a checked query, and a query into its JSON or CSV
// answer. history_query() first gathers the raw arguments through MHD's callback, then resolves
// each field to its index, the time to microseconds and the format to a flag. It stops at the
// first fault with a message for the client, and the query is then not to be used. The two writers
// take the finished query, ask the history for each field's samples and add names, units and
// scaled values from the map.
struct Arguments {
    std::vector<std::string> fields;
    std::string since, format;
    bool repeated = false;
};

// MHD calls this for each argument of the request, and MHD_YES asks for the next. An argument
// without "=" has a null value and counts as empty; unknown names are passed over.
MHD_Result take_argument(void* self, MHD_ValueKind, const char* key, const char* value) {
    auto& arguments = *static_cast<Arguments*>(self);
    const std::string text = value ? value : "";
    if (std::strcmp(key, "field") == 0) {
        arguments.fields.push_back(text);
    } else if (std::strcmp(key, "since") == 0 || std::strcmp(key, "format") == 0) {
        // The first letter is enough here, as the key is already known to be one of the two.
        std::string& slot = key[0] == 's' ? arguments.since : arguments.format;
        arguments.repeated |= !slot.empty();
        slot = text;
    }
    return MHD_YES;
}

// The index of the numeric field at OFFSET or named NAME.
bool field_index(const std::string& text, const fieldmap::FieldMap& map, std::size_t& index, std::string& error) {
    const tavoshm::Field* field = nullptr;
    // Names come first, so a map name that looks like a number wins over the offset.
    if (const fieldmap::Entry* entry = map.by_name(text)) {
        field = entry->field;
    } else {
        try {
            // Only an offset where a field begins is found; one within a field gives null and its
            // own message below.
            field = tavoshm::find_field(cli::integer(text, "field", 0, tavoshm::region_size - 1));
        } catch (const cli::UsageError&) {
            error = "bad field '" + escape::for_terminal(text) + "': give an offset (decimal or 0x hex) or a name of the map";
            return false;
        }
        if (!field) {
            error = "no field begins at offset " + escape::for_terminal(text);
            return false;
        }
    }
    if (field->kind == tavoshm::Kind::text) {
        error = "field " + escape::for_terminal(text) + " is a text: the history keeps numeric fields";
        return false;
    }
    // The distance from the start of tavoshm::fields, the same index that the history and the
    // snapshot's texts use.
    index = static_cast<std::size_t>(field - tavoshm::fields.data());
    return true;
}

bool since_of(const std::string& text, std::int64_t& since_us) {
    // No time given leaves since_us as the caller set it.
    if (text.empty()) return true;
    if (utc_time::parse_iso(text, since_us)) return true;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The whole text must be a number: strtod would take just 2024 from "2024-01" and stop at the
    // dash. The limit keeps the product in range, as 1e11 s are 1e17 microseconds and an int64
    // holds about 9.2e18.
    if (end == text.c_str() || *end || !std::isfinite(seconds) || std::fabs(seconds) > 1e11) return false;
    // "-60" means 60000000 microseconds before now, while "1700000000" is a time in itself.
    since_us = seconds < 0 ? utc_time::now_us() + static_cast<std::int64_t>(seconds * 1e6)
                           : static_cast<std::int64_t>(seconds * 1e6);
    return true;
}

}  // namespace

bool history_query(MHD_Connection* connection, const fieldmap::FieldMap& map, HistoryQuery& query, std::string& error) {
    Arguments arguments;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &take_argument, &arguments);
    if (arguments.repeated) {
        error = "give since and format once each";
        return false;
    }
    if (arguments.fields.empty() || arguments.fields.size() > largest_history_fields) {
        error = "give 1 to " + std::to_string(largest_history_fields) + " fields: field=OFFSET|NAME[&field=...]";
        return false;
    }
    for (const std::string& text : arguments.fields) {
        std::size_t index;
        if (!field_index(text, map, index, error)) return false;
        // The order asked for is kept, and so is a field asked for twice, which is then answered
        // twice.
        query.fields.push_back(index);
    }
    if (!since_of(arguments.since, query.since_us)) {
        error = "bad since '" + escape::for_terminal(arguments.since) +
                "': give Unix seconds, -SECONDS before now or YYYY-MM-DDTHH:MM:SS[.fff]Z";
        return false;
    }
    if (arguments.format != "" && arguments.format != "json" && arguments.format != "csv") {
        error = "bad format '" + escape::for_terminal(arguments.format) + "': json or csv";
        return false;
    }
    query.csv = arguments.format == "csv";
    return true;
}

std::string history_json(const History& history, const HistoryQuery& query, const fieldmap::FieldMap& map) {
    const std::int64_t complete_us = history.complete_from_us();
    const std::int64_t until_us = utc_time::now_us();
    // Times go out in whole milliseconds. "from" is the later of the time asked for and the time
    // the history is complete from, so a client can tell when it got less than it wanted.
    std::string json = "{\"complete_from\": " + std::to_string(complete_us / 1000) +
                       ", \"from\": " + std::to_string(std::max(complete_us, query.since_us) / 1000) +
                       ", \"until\": " + std::to_string(until_us / 1000) + ", \"fields\": [";
    for (std::size_t k = 0; k < query.fields.size(); ++k) {
        const tavoshm::Field& field = tavoshm::fields[query.fields[k]];
        const fieldmap::Entry* entry = map.by_offset(field.offset);
        std::string times, values, scaled;
        for (const History::Sample& sample : history.samples(query.fields[k], query.since_us)) {
            // One comma serves all the lists, so they stay parallel: item i of values and of
            // scaled belongs to item i of times. It is taken before times grows, which is empty
            // only at the first sample.
            const char* comma = times.empty() ? "" : ", ";
            times += comma;
            times += std::to_string(sample.t_us / 1000);
            values += comma;
            values += escape::json_string(sample.text);
            if (entry && entry->has_scale) {
                scaled += comma;
                scaled += escape::json_string(fieldmap::scaled_text(*entry, sample.text));
            }
        }
        json += k ? ",\n" : "\n";
        json += "{\"offset\": " + std::to_string(field.offset) + ", \"kind\": \"" + tavoshm::name_of(field.kind) + "\"";
        // A field the map doesn't name still gets its offset, kind and samples.
        if (entry) json += ", \"name\": " + escape::json_string(entry->name) + ", \"unit\": " + escape::json_string(entry->unit);
        json += ", \"times\": [" + times + "], \"values\": [" + values + "]";
        if (entry && entry->has_scale) json += ", \"scaled\": [" + scaled + "]";
        json += "}";
    }
    return json + "\n]}\n";
}

std::string history_csv(const History& history, const HistoryQuery& query, const fieldmap::FieldMap& map) {
    // Every row with its time, then all in the order of time (a field's
    // rows keep theirs, and fields of one time the order asked for).
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (const std::size_t n : query.fields) {
        const tavoshm::Field& field = tavoshm::fields[n];
        const fieldmap::Entry* entry = map.by_offset(field.offset);
        const std::string name = entry ? escape::csv_cell(entry->name) : "";
        const std::string unit = entry ? escape::csv_cell(entry->unit) : "";
        const std::string offset = std::to_string(field.offset);
        for (const History::Sample& sample : history.samples(n, query.since_us)) {
            // Empty without a scale, but the column stays, so that every row has the six cells of
            // the header.
            const std::string scaled = entry && entry->has_scale ? fieldmap::scaled_text(*entry, sample.text) : "";
            // The row starts at the comma after its time; the time is kept apart as a number to
            // sort by and is put in front when the text is joined.
            rows.emplace_back(sample.t_us, "," + offset + "," + name + "," + sample.text + "," + scaled + "," + unit + "\r\n");
        }
    }
    // It has to be a stable sort: fields often share a time, as one poll gives the same one to all
    // it found changed, and a plain sort could mix their order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string csv = "time,offset,name,value,scaled,unit\r\n";
    for (const auto& [t_us, rest] : rows) csv += utc_time::iso(t_us) + rest;
    return csv;
}

}  // namespace http
