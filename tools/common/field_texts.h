// The value texts of a set of fields as the library gives them, read in as
// few calls as the texts allow: the front ends' view of the region.
#pragma once

#include <string>
#include <vector>

#include "region_map.h"

namespace field_texts {

class FieldTexts {
public:
    // `fields` ascending, each once.
    explicit FieldTexts(std::vector<const tavoshm::Field*> fields);

    // Reads every field through the library. False when the region can't be
    // attached: then one attempt was made (and the library wrote its line)
    // and the texts stay as they were.
    bool read();

    std::size_t size() const { return fields_.size(); }
    const tavoshm::Field& field(std::size_t n) const { return *fields_[n]; }
    const std::string& text(std::size_t n) const { return texts_[n]; }
    const std::vector<std::string>& texts() const { return texts_; }
    // How many library calls one read() makes.
    std::size_t calls() const { return calls_.size(); }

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
    std::vector<std::string> texts_;
};

// Every field of the region, in layout order.
std::vector<const tavoshm::Field*> all_fields();

}  // namespace field_texts
