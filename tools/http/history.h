// The recent past of every numeric field, by changes: each field's value at
// the start, then a sample (time, text) each time a poll finds it changed,
// within a memory budget and a time window. Samples lie in blocks of fixed
// size; when the budget or the window is spent the oldest block goes, and
// the value each of its fields had at its end is kept, so that every field
// is known from then on: the history is complete from that time.
// Times are utc_time's: a clock step never reorders samples.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http {

class History {
public:
    // budget_bytes: memory for samples and kept values; window_s: how far back.
    History(std::size_t budget_bytes, double window_s);

    // The first poll's texts (numeric fields only: `numeric[n]`), at t_us.
    void begin(const std::vector<std::string>& texts, const std::vector<bool>& numeric, std::int64_t t_us);
    // The texts of `changed` fields at t_us (numeric ones only are kept).
    void record(const std::vector<std::size_t>& changed, const std::vector<std::string>& texts, std::int64_t t_us);
    // Drops what is older than the window at now_us.
    void expire(std::int64_t now_us);

    struct Sample {
        std::int64_t t_us;
        std::string text;
    };
    // Field n's samples from `since_us` (or from when the history is
    // complete, whichever is later): its value then, at that time, then
    // each change. Empty before begin() or for a field not kept.
    std::vector<Sample> samples(std::size_t n, std::int64_t since_us) const;
    // Since when every field's every change is held (0 before begin()).
    std::int64_t complete_from_us() const;
    // Bytes held now, blocks and kept values.
    std::size_t bytes() const;
    bool started() const;

    // Size of one block of samples: the budget is counted in these.
    static constexpr std::size_t block_bytes = 64 * 1024;

private:
    struct Block {
        std::unique_ptr<char[]> bytes{new char[block_bytes]};
        std::size_t used = 0;
        std::int64_t last_us = 0;
    };
    void drop_oldest();
    void append(std::size_t n, const std::string& text, std::int64_t t_us);
    std::int64_t complete_locked(std::int64_t now_us) const;

    const std::size_t budget_;
    const std::int64_t window_us_;

    mutable std::mutex mutex_;
    bool started_ = false;
    std::int64_t start_us_ = 0;
    std::int64_t dropped_until_us_ = 0;      // the last time of the newest block dropped
    std::vector<bool> kept_;                 // which fields are kept (numeric)
    std::vector<Sample> at_drop_;            // each field's value at dropped_until_us_ (or at start)
    std::size_t kept_bytes_ = 0;             // the texts of at_drop_
    std::deque<Block> blocks_;
};

}  // namespace http
