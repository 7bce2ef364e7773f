// The bridge's fields and their texts (values.h).
#include "values.h"

#include <algorithm>
#include <cstring>

#include "args.h"
#include "escape.h"
#include "region_map.h"
#include "tavoshm.h"

namespace bridge {
namespace {

// As large as the library's own answer buffer.
constexpr int answer_size = TAVOSHM_ANSWER_SIZE;

// Fields of one call never fill the answer buffer even at their longest
// value texts, so no call is ever cut.
constexpr int fields_per_call = 200;
static_assert(fields_per_call * tavoshm::longest_value_text < answer_size);

}  // namespace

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
    : fields_(std::move(fields)), answer_(answer_size), now_(fields_.size()), published_(fields_.size()),
      sent_(fields_.size(), false) {
    const auto is_text = [](const tavoshm::Field* field) { return field->kind == tavoshm::Kind::text; };
    for (std::size_t n = 0; n < fields_.size(); ++n) {
        const bool joins = !calls_.empty() && !is_text(fields_[n]) && !is_text(fields_[n - 1]) &&
                           fields_[n] == fields_[n - 1] + 1 && calls_.back().count < fields_per_call;
        if (joins) ++calls_.back().count;
        else calls_.push_back({n, 1});
    }
}

bool Values::read() {
    for (const Call& call : calls_)
        if (!read_call(call)) return false;
    return true;
}

// One library call, its answer split at the commas: the fields of a call of
// several are numbers, whose texts hold none (the bridge keeps the C
// locale, whose decimal mark is '.'), and a text field comes alone.
bool Values::read_call(const Call& call) {
    answer_[0] = '\0';
    shm_access_fnc(fields_[call.first]->offset, call.count, answer_.data(), answer_size);
    const std::string_view answer(answer_.data());
    // Any field gives at least its comma: an empty answer is no region.
    if (answer.empty()) return false;
    if (call.count == 1) {
        now_[call.first].assign(answer.substr(0, answer.size() - 1));
        return true;
    }
    std::size_t begin = 0;
    for (int k = 0; k < call.count; ++k) {
        const std::size_t comma = answer.find(',', begin);
        if (comma == std::string_view::npos) break;
        now_[call.first + k].assign(answer.substr(begin, comma - begin));
        begin = comma + 1;
    }
    return true;
}

void Values::mark_published(std::size_t n) {
    published_[n] = now_[n];
    sent_[n] = true;
}

void Values::forget_published() { std::fill(sent_.begin(), sent_.end(), false); }

std::string Values::snapshot_json() const {
    std::string json;
    for (std::size_t n = 0; n < fields_.size(); ++n) {
        if (!sent_[n]) continue;
        json += json.empty() ? "{" : ", ";
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a
        // temporary string built with operator+ here.
        json += '"';
        json += std::to_string(fields_[n]->offset);
        json += "\": ";
        json += escape::json_string(published_[n]);
    }
    return json.empty() ? json : json + "}";
}

}  // namespace bridge
