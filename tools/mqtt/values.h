// The bridge's view of the region: the fields it publishes, their value
// texts as the library gives them now, and the texts last published, so
// that only a change goes out again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "region_map.h"

namespace bridge {

// The fields named by "OFFSET[:COUNT],..." (COUNT fields from the one that
// begins at OFFSET, 1 by default, cut at the last field), ascending and each
// once. Throws cli::UsageError naming the piece at fault.
std::vector<const tavoshm::Field*> fields_of(const std::string& list);

class Values {
public:
    explicit Values(std::vector<const tavoshm::Field*> fields);

    // Reads every field through the library, in as few calls as the texts
    // allow. False when the region can't be attached: then one attempt was
    // made (and the library wrote its line) and the texts stay as they were.
    bool read();

    std::size_t size() const { return fields_.size(); }
    const tavoshm::Field& field(std::size_t n) const { return *fields_[n]; }
    const std::string& text(std::size_t n) const { return now_[n]; }

    // Whether field n's text differs from the one last published, or none was.
    bool changed(std::size_t n) const { return !sent_[n] || published_[n] != now_[n]; }
    void mark_published(std::size_t n);
    // A new session begins with nothing published.
    void forget_published();

    // One JSON object of the published texts by decimal offset, in offset
    // order: {"6144": "10", ...}. Empty when nothing is published.
    std::string snapshot_json() const;

private:
    // Fields read by one library call: a run of neighbours in the table, or
    // one text field alone (a text may hold commas, which would make the
    // joined answer ambiguous).
    struct Call {
        std::size_t first;
        int count;
    };
    bool read_call(const Call& call);

    std::vector<const tavoshm::Field*> fields_;
    std::vector<Call> calls_;
    std::vector<char> answer_;
    std::vector<std::string> now_, published_;
    std::vector<bool> sent_;
};

}  // namespace bridge
