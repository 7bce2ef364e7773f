// Runs a scenario in a forked child, whose library state (attached or not)
// starts as the parent's, so each attach scenario begins unattached when the
// parent never attached. The child's stderr and its notes are captured.
#pragma once

#include <functional>
#include <string>

namespace tavoshm::test {

struct ChildResult {
    int exit_code = -1;   // -1 unless the child exited normally
    std::string notes;    // what the body appended to its `notes`
    std::string errors;   // everything the child wrote to stderr
};

ChildResult in_child(const std::function<void(std::string& notes)>& body);

// The region object as a test sets it up, without the library.
void remove_object();
void make_object(int size, unsigned mode = 0600);
void put_object_i32(int offset, int value);

// How many descriptors of the first 1024 are open.
int open_descriptors();

}  // namespace tavoshm::test
