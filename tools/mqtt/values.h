// The bridge's view of the region: the fields it publishes, their value
// texts as the library gives them now, and the texts last published, so
// that only a change goes out again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "field_texts.h"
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
    bool read() { return now_.read(); }

    std::size_t size() const { return now_.size(); }
    const tavoshm::Field& field(std::size_t n) const { return now_.field(n); }
    const std::string& text(std::size_t n) const { return now_.text(n); }

    // Whether field n's text differs from the one last published, or none was.
    bool changed(std::size_t n) const { return !sent_[n] || published_[n] != now_.text(n); }
    void mark_published(std::size_t n);
    // A new session begins with nothing published.
    void forget_published();

    // One JSON object of the published texts by decimal offset, in offset
    // order: {"6144": "10", ...}. Empty when nothing is published.
    std::string snapshot_json() const;

private:
    field_texts::FieldTexts now_;
    std::vector<std::string> published_;
    std::vector<bool> sent_;
};

}  // namespace bridge
