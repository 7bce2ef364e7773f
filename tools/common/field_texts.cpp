// Value texts of many fields in few library calls (field_texts.h).
#include "field_texts.h"

#include <string_view>

#include "tavoshm.h"

namespace field_texts {
namespace {

// As large as the library's own answer buffer.
constexpr int answer_size = TAVOSHM_ANSWER_SIZE;

// Fields of one call never fill the answer buffer even at their longest
// value texts, so no call is ever cut.
constexpr int fields_per_call = 200;
static_assert(fields_per_call * tavoshm::longest_value_text < answer_size);

}  // namespace

FieldTexts::FieldTexts(std::vector<const tavoshm::Field*> fields)
    : fields_(std::move(fields)), answer_(answer_size), texts_(fields_.size()) {
    const auto is_text = [](const tavoshm::Field* field) { return field->kind == tavoshm::Kind::text; };
    for (std::size_t n = 0; n < fields_.size(); ++n) {
        const bool joins = !calls_.empty() && !is_text(fields_[n]) && !is_text(fields_[n - 1]) &&
                           fields_[n] == fields_[n - 1] + 1 && calls_.back().count < fields_per_call;
        if (joins) ++calls_.back().count;
        else calls_.push_back({n, 1});
    }
}

bool FieldTexts::read() {
    for (const Call& call : calls_)
        if (!read_call(call)) return false;
    return true;
}

// One library call, its answer split at the commas: the fields of a call of
// several are numbers, whose texts hold none (the tools keep the C locale,
// whose decimal mark is '.'), and a text field comes alone.
bool FieldTexts::read_call(const Call& call) {
    answer_[0] = '\0';
    shm_access_fnc(fields_[call.first]->offset, call.count, answer_.data(), answer_size);
    const std::string_view answer(answer_.data());
    // Any field gives at least its comma: an empty answer is no region.
    if (answer.empty()) return false;
    if (call.count == 1) {
        texts_[call.first].assign(answer.substr(0, answer.size() - 1));
        return true;
    }
    std::size_t begin = 0;
    for (int k = 0; k < call.count; ++k) {
        const std::size_t comma = answer.find(',', begin);
        if (comma == std::string_view::npos) break;
        texts_[call.first + k].assign(answer.substr(begin, comma - begin));
        begin = comma + 1;
    }
    return true;
}

std::vector<const tavoshm::Field*> all_fields() {
    std::vector<const tavoshm::Field*> fields;
    for (const tavoshm::Field& field : tavoshm::fields) fields.push_back(&field);
    return fields;
}

}  // namespace field_texts
