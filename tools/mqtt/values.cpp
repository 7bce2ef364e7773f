// The bridge's fields and their texts (values.h).
#include "values.h"

#include <algorithm>
#include <cstring>

#include "args.h"
#include "escape.h"
#include "region_map.h"
#include "tavoshm.h"

namespace bridge {

std::vector<const tavoshm::Field*> fields_of(const std::string& list) {
    std::vector<const tavoshm::Field*> selected;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(',', begin), list.size());
        const std::string piece = list.substr(begin, end - begin);
        const std::size_t colon = piece.find(':');
        const int offset = cli::integer(piece.substr(0, colon), "--fields OFFSET");
        const int count = colon == std::string::npos ? 1 : cli::integer(piece.substr(colon + 1), "--fields COUNT", 1);
        const tavoshm::Field* first = tavoshm::find_field(offset);
        if (!first)
            throw cli::UsageError{"bad --fields '" + piece + "': no field begins at offset " + std::to_string(offset) +
                                  "; 'tavoshm layout' lists them"};
        const tavoshm::Field* last = first + std::min<long>(count, tavoshm::fields.end() - first);
        for (const tavoshm::Field* field = first; field != last; ++field) selected.push_back(field);
        begin = end + 1;
    }
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

Values::Values(std::vector<const tavoshm::Field*> fields)
    : now_(std::move(fields)), published_(now_.size()), sent_(now_.size(), false) {}

void Values::mark_published(std::size_t n) {
    published_[n] = now_.text(n);
    sent_[n] = true;
}

void Values::forget_published() { std::fill(sent_.begin(), sent_.end(), false); }

std::string Values::snapshot_json() const {
    std::string json;
    for (std::size_t n = 0; n < now_.size(); ++n) {
        if (!sent_[n]) continue;
        json += json.empty() ? "{" : ", ";
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a
        // temporary string built with operator+ here.
        json += '"';
        json += std::to_string(now_.field(n).offset);
        json += "\": ";
        json += escape::json_string(published_[n]);
    }
    return json.empty() ? json : json + "}";
}

}  // namespace bridge
