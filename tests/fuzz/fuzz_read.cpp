// shm_read and shm_access_fnc over arbitrary region bytes, offsets, counts,
// prefixes and buffer sizes, in any locale and rounding mode. The answer is
// taken apart field by field (the target knows where the region's texts hold
// commas) and each value text must parse back as its kind; then the whole
// answer must equal the C library's own formatted output of the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <vector>

#include "fuzz_region.h"
#include "support/value_forms.h"
#include "tavoshm.h"

using namespace tavoshm;
using namespace tavoshm::fuzz;
using tavoshm::test::integer_form;
using tavoshm::test::real_form;

namespace {

constexpr int answer_limit = 65534;

// Takes `answer` apart into the value texts of `fields` from `first`. A text
// field's value text is exactly its bytes up to the NUL, commas and all.
// Returns how many whole value texts were found; `cut` allows the last one
// to be a prefix.
int check_value_texts(const std::string& answer, const Field* first, int fields, bool cut, char mark) {
    std::size_t pos = 0;
    int found = 0;
    for (const Field* field = first; found < fields && pos <= answer.size(); ++field) {
        if (pos > 0 && answer[pos - 1] != ',') finding("value texts not separated by a comma");
        std::string token;
        if (field->kind == Kind::text) {
            const std::string shown = reference_text(*field);
            if (shown.size() > field->width) finding("text longer than its field");
            token = answer.substr(pos, shown.size());
            if (token != shown && !(cut && shown.compare(0, token.size(), token) == 0))
                finding("text field's value text", token + " vs " + shown);
        } else {
            token = answer.substr(pos, answer.find(',', pos) - pos);
            const bool real = field->kind == Kind::f32 || field->kind == Kind::f64;
            // Under a decimal comma a real's own comma comes before its six decimals.
            if (real && mark == ',' && token.find_first_of("in") == std::string::npos && pos + token.size() < answer.size())
                token = answer.substr(pos, answer.find(',', pos + token.size() + 1) - pos);
            const bool partial = cut && pos + token.size() == answer.size();
            const bool ok = real ? real_form(token, mark) : integer_form(token, field->kind);
            if (!ok && !partial) finding("value text does not parse back as its kind", name_of(field->kind) + (": " + token));
        }
        pos += token.size() + 1;
        ++found;
    }
    return found;
}

// The value texts of `fields` fields from `first`, each with its comma.
std::string reference_walk(const Field* first, int fields) {
    std::string all;
    for (int n = 0; n < fields; ++n) all += reference_text(first[n]) + ",";
    return all;
}

void fill_region(const std::vector<std::uint8_t>& pattern) {
    if (pattern.empty()) {
        memset(region, 0, region_size);
        return;
    }
    // The pattern repeated, by doubling copies.
    const int first = std::min<int>(pattern.size(), region_size);
    memcpy(region, pattern.data(), first);
    for (int filled = first; filled < region_size; filled *= 2)
        memcpy(region + filled, region, std::min(filled, region_size - filled));
}

int choose_addr(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
    case 0: return data.ConsumeIntegral<int>();
    case 1: return data.ConsumeIntegralInRange(-8, region_size + 8);
    default: return fields[data.ConsumeIntegralInRange<std::size_t>(0, field_count - 1)].offset;
    }
}

int choose_count(FuzzedDataProvider& data) {
    return data.ConsumeBool() ? data.ConsumeIntegral<int>() : data.ConsumeIntegralInRange(-2, 1500);
}

void fuzz_shm_read(int addr, int count, char mark) {
    const std::string answer = shm_read(addr, count);
    if (answer.size() > answer_limit) finding("answer longer than 65534 characters");
    const Field* first = find_field(addr);
    const int left = first ? static_cast<int>(&fields.back() - first) + 1 : 0;
    const int wanted = count <= 0 || !first ? 0 : std::min(count, left);
    std::string expected = reference_walk(first, wanted);
    const bool cut = expected.size() > answer_limit + 1;
    if (cut) expected.resize(answer_limit + 1);
    if (!expected.empty()) expected.pop_back();
    if (wanted > 0 && check_value_texts(answer, first, wanted, cut, mark) != wanted && !cut)
        finding("wrong number of value texts");
    if (answer != expected) finding("answer differs from the C library's formatted output", std::to_string(addr));
}

void fuzz_access(int addr, int count, int size, const std::string& prefix, char mark) {
    // Exactly `size` bytes (at least the prefix and its NUL), so that a byte
    // written past the buffer is a finding of the address sanitizer.
    const std::size_t bytes = std::max<long long>(size, static_cast<long long>(prefix.size()) + 1);
    std::vector<char> out(bytes, '#');
    memcpy(out.data(), prefix.c_str(), prefix.size() + 1);
    shm_access_fnc(addr, count, out.data(), size);

    const Field* first = find_field(addr);
    const int left = first ? static_cast<int>(&fields.back() - first) + 1 : 0;
    const int wanted = !first ? 0 : count <= 0 ? 1 : std::min(count, left);
    const std::string walk = reference_walk(first, wanted);
    const long long room = static_cast<long long>(size) - 1 - static_cast<long long>(prefix.size());
    const std::string added = room > 0 ? walk.substr(0, std::min<long long>(room, walk.size())) : "";
    const std::size_t length = strnlen(out.data(), bytes);
    if (length == bytes) finding("access function left no NUL in the buffer");
    const std::string appended = std::string(out.data(), length).substr(std::min(length, prefix.size()));
    const bool cut = appended.size() < walk.size();
    if (wanted > 0 && !appended.empty() && check_value_texts(appended, first, wanted, cut, mark) != wanted && !cut)
        finding("wrong number of value texts");
    if (std::string(out.data(), length) != prefix + added) finding("access function's text differs");
    for (std::size_t n = prefix.size() + added.size() + 1; n < bytes; ++n)
        if (out[n] != '#') finding("access function wrote past its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const Conditions conditions(data.ConsumeIntegral<std::uint8_t>());
    const char mark = conditions.comma ? ',' : '.';
    const bool access = data.ConsumeBool();
    const int addr = choose_addr(data);
    const int count = choose_count(data);
    const int buffer_size = data.ConsumeBool() ? data.ConsumeIntegralInRange(-2, 70000) : data.ConsumeIntegralInRange(-2, 400);
    const std::string prefix = data.ConsumeRandomLengthString(std::max(buffer_size, 1) - 1).c_str();
    fill_region(data.ConsumeRemainingBytes<std::uint8_t>());
    if (access) fuzz_access(addr, count, buffer_size, prefix, mark);
    else fuzz_shm_read(addr, count, mark);
    return 0;
}
