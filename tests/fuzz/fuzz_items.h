// The write oracle of the fuzz targets: a write text taken apart into its
// items, and each item read the way the C library reads it ("%d" through
// strtoll, "%lf" through strtod), from a copy that holds that item alone.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace tavoshm::fuzz {

inline std::vector<std::string> split_items(const char* text) {
    std::vector<std::string> items(1);
    for (const char* p = text; *p; ++p) {
        if (*p == ',') items.emplace_back();
        else items.back() += *p;
    }
    return items;
}

// "%d" with the int range saturated; nothing when the item holds no number.
inline std::optional<int> int_item(const std::string& item) {
    const char* start = item.c_str();
    char* end;
    const long long value = strtoll(start, &end, 10);
    if (end == start) return std::nullopt;
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

inline std::optional<double> real_item(const std::string& item) {
    const char* start = item.c_str();
    char* end;
    const double value = strtod(start, &end);
    if (end == start) return std::nullopt;
    return value;
}

}  // namespace tavoshm::fuzz
