// The samples of every numeric field in blocks (history.h). An entry: its
// time (8 bytes), the field's index (2), the text's length (2), the text.
#include "history.h"

#include "utc_time.h"

#include <algorithm>
#include <cstring>

namespace http {
namespace {

// Keeps timed changes as packed entries in a queue of fixed-size blocks, beside one kept value for
// each numeric field. begin() sets those values and must come before record(), which does nothing
// until then. New entries go to the last block; when the budget or the window is spent, the first
// block is folded into the kept values and freed. samples() starts from the kept value and replays
// the blocks over it, so both together give a field's past. One mutex guards it all, so a reader
// never sees a block half folded.
constexpr std::size_t entry_header = 8 + 2 + 2;

// What a kept value costs beside its text.
constexpr std::size_t per_field = sizeof(History::Sample) + sizeof(bool);

}  // namespace

History::History(std::size_t budget_bytes, double window_s)
    : budget_(budget_bytes), window_us_(static_cast<std::int64_t>(window_s * 1e6)) {}

void History::begin(const std::vector<std::string>& texts, const std::vector<bool>& numeric, std::int64_t t_us) {
    std::lock_guard lock(mutex_);
    kept_ = numeric;
    at_drop_.assign(texts.size(), {});
    // The fixed cost is counted for every field, kept or not, as both vectors have a slot for
    // each. Texts are counted by capacity, the memory they hold, not by length.
    kept_bytes_ = texts.size() * per_field;
    for (std::size_t n = 0; n < texts.size(); ++n) {
        if (!kept_[n]) continue;
        at_drop_[n] = {t_us, texts[n]};
        kept_bytes_ += texts[n].capacity();
    }
    start_us_ = dropped_until_us_ = t_us;
    started_ = true;
}

void History::record(const std::vector<std::size_t>& changed, const std::vector<std::string>& texts,
                     std::int64_t t_us) {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    for (const std::size_t n : changed)
        if (kept_[n]) append(n, texts[n], t_us);
}

// Holds mutex_. Drops the oldest block first when the budget would be spent.
void History::append(std::size_t n, const std::string& text, std::int64_t t_us) {
    const std::size_t size = entry_header + text.size();
    if (size > block_bytes) return;   // no numeric text comes near
    // The block to be added is counted too. With a budget of 1 MiB and 10000 bytes of kept values,
    // a 16th block would make 1048576 + 10000, so the oldest goes and 15 remain the most. The kept
    // values are counted anew each round, as dropping a block can make them grow.
    if (blocks_.empty() || blocks_.back().used + size > block_bytes) {
        while (!blocks_.empty() && (blocks_.size() + 1) * block_bytes + kept_bytes_ > budget_) drop_oldest();
        if (block_bytes + kept_bytes_ > budget_) return;   // a budget below one block keeps only the values
        blocks_.emplace_back();
    }
    Block& block = blocks_.back();
    char* at = block.bytes.get() + block.used;
    const auto index = static_cast<std::uint16_t>(n);
    // Fits 16 bits: the size test above leaves at most 65536 - 12 = 65524 bytes of text.
    const auto length = static_cast<std::uint16_t>(text.size());
    // Copied with memcpy, as entries follow each other without padding and may lie at unaligned
    // addresses.
    std::memcpy(at, &t_us, 8);
    std::memcpy(at + 8, &index, 2);
    std::memcpy(at + 10, &length, 2);
    std::memcpy(at + entry_header, text.data(), text.size());
    block.used += size;
    block.last_us = t_us;
}

// Holds mutex_. Each field's value at the end of the oldest block becomes
// the one kept, and the history complete from there.
void History::drop_oldest() {
    const Block& block = blocks_.front();
    // Entries lie in the order they were added, so the last one of a field in the block is the
    // value that stays.
    for (std::size_t at = 0; at < block.used;) {
        const char* entry = block.bytes.get() + at;
        std::int64_t t_us;
        std::uint16_t index, length;
        std::memcpy(&t_us, entry, 8);
        std::memcpy(&index, entry + 8, 2);
        std::memcpy(&length, entry + 10, 2);
        Sample& kept = at_drop_[index];
        kept_bytes_ -= kept.text.capacity();
        kept.t_us = t_us;
        kept.text.assign(entry + entry_header, length);
        kept_bytes_ += kept.text.capacity();
        at += entry_header + length;
    }
    dropped_until_us_ = std::max(dropped_until_us_, block.last_us);
    blocks_.pop_front();
}

void History::expire(std::int64_t now_us) {
    std::lock_guard lock(mutex_);
    while (!blocks_.empty() && blocks_.front().last_us < now_us - window_us_) drop_oldest();
}

std::int64_t History::complete_locked(std::int64_t now_us) const {
    if (!started_) return 0;
    return std::max({start_us_, dropped_until_us_, now_us - window_us_});
}

std::int64_t History::complete_from_us() const {
    std::lock_guard lock(mutex_);
    return complete_locked(utc_time::now_us());
}

std::vector<History::Sample> History::samples(std::size_t n, std::int64_t since_us) const {
    std::lock_guard lock(mutex_);
    std::vector<Sample> found;
    if (!started_ || n >= kept_.size() || !kept_[n]) return found;
    // Never earlier than the complete time: before that, changes may have been dropped.
    const std::int64_t from_us = std::max(since_us, complete_locked(utc_time::now_us()));
    Sample value = at_drop_[n];
    bool opened = false;
    for (const Block& block : blocks_) {
        for (std::size_t at = 0; at < block.used;) {
            const char* entry = block.bytes.get() + at;
            std::uint16_t index, length;
            std::memcpy(&index, entry + 8, 2);
            std::memcpy(&length, entry + 10, 2);
            at += entry_header + length;
            if (index != n) continue;
            std::int64_t t_us;
            std::memcpy(&t_us, entry, 8);
            // Up to from_us entries only move the opening value on. With "5" kept, "6" at 10 and
            // "7" at 20, a query from 15 gives "6" at 15, then "7" at 20.
            if (t_us <= from_us) {
                value.text.assign(entry + entry_header, length);
                continue;
            }
            if (!opened) {
                found.push_back({from_us, value.text});
                opened = true;
            }
            found.push_back({t_us, std::string(entry + entry_header, length)});
        }
    }
    // No change after from_us: the value that held then is the one sample, so a kept field never
    // answers empty once the history has begun.
    if (!opened) found.push_back({from_us, value.text});
    return found;
}

std::size_t History::bytes() const {
    std::lock_guard lock(mutex_);
    return blocks_.size() * block_bytes + kept_bytes_;
}

bool History::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

}  // namespace http
