// Where "/shm_tavo" stands for a tool that runs for long: before its first
// library call (would the call attach, looked at without creating
// anything), and after it (does the name still lead to the object this
// process mapped, and is that object still the region's size). The library
// stays bound to its first mapping for the life of the process; these checks
// tell a tool when that mapping no longer is the publisher's region.
#pragma once

#include <cstdint>
#include <string>

namespace region_state {

// Where the C library keeps the object.
std::string object_path();

// Whether a client's first call would attach now: the name is a regular file
// of at least the region's size that this process may open read-write.
// Looked at with stat and access only, so a missing object is never created
// (as the library's first call would create it, empty). `why` says what
// stands in the way otherwise.
bool ready(std::string& why);

enum class State {
    live,       // the name leads to the mapped object, and it is big enough
    replaced,   // the name was removed, or leads to another object now
    shrunk,     // the mapped object was cut below the region's size
};

// What a tool says of a state other than live, to be followed by what the
// tool does about it.
std::string what_happened(State state);

// The object this process mapped, as /proc/self/maps tells it: the library
// keeps its descriptor to itself.
class Mapped {
public:
    // Finds the mapping, after a library call that attached. False where it
    // can't be found; check() then has nothing to compare and says live.
    bool find();
    bool found() const { return found_; }

    // Looks at the name with stat: one system call, cheap at every interval.
    State check() const;

    // A read past the end of an object truncated under the mapping raises
    // SIGBUS. From now on such a fault writes `line` (static text) on stderr
    // and ends the process with exit status 1 instead of a silent death; any
    // other bus error keeps its default action.
    void stop_on_bus_error(const char* line) const;

private:
    bool found_ = false;
    unsigned long device_major_ = 0, device_minor_ = 0, inode_ = 0;
    std::uintptr_t start_ = 0, end_ = 0;
};

}  // namespace region_state
