// Interposed shm_open, lseek and mmap for attach tests: the library's calls
// reach these first (the executable's definitions come before the C
// library's), so a test can count them, see their arguments and make them
// fail. The bookkeeping is locked: threads may attach at once.
#pragma once

#include <string>
#include <vector>

namespace tavoshm::test {

struct OpenCall {
    std::string name;
    int flags;
    unsigned mode;
};

struct Interposed {
    std::vector<OpenCall> opens;
    int region_maps = 0;       // mmap calls of the region's length
    int fail_open_with = 0;    // errno for the next shm_open calls, 0 for none
    int fail_map_with = 0;     // errno for the next region mmap calls
    int fail_seek_with = 0;    // errno for the next lseek(fd, 0, SEEK_END) on a region object
    long long short_size = 0;  // size that lseek(fd, 0, SEEK_END) reports instead, 0 for the real one
    int failures_left = 0;     // how many calls fail before the real ones run again
};

Interposed& interposed();

}  // namespace tavoshm::test
