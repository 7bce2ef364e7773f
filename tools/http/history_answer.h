// /api/history: which fields and since when a request asks for, and the
// samples as JSON or CSV.
#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "field_map.h"
#include "history.h"

namespace http {

struct HistoryQuery {
    std::vector<std::size_t> fields;   // indexes into the field table
    std::int64_t since_us = 0;         // 0: the whole history
    bool csv = false;
};

// The fields at most one request asks for.
inline constexpr std::size_t largest_history_fields = 64;

// The query of a request: field=OFFSET|NAME (one or more, numeric fields),
// since=UNIX-SECONDS|-SECONDS-AGO|YYYY-MM-DDTHH:MM:SS[.fff]Z, format=json|csv.
// False, with why, for a bad one.
bool history_query(MHD_Connection* connection, const fieldmap::FieldMap& map, HistoryQuery& query, std::string& error);

// {"complete_from", "from", "until", "fields": [{"offset", "name", "unit", "times", "values", "scaled"}]}
std::string history_json(const History& history, const HistoryQuery& query, const fieldmap::FieldMap& map);
// time,offset,name,value,scaled,unit: a header, then one row per sample.
std::string history_csv(const History& history, const HistoryQuery& query, const fieldmap::FieldMap& map);

}  // namespace http
