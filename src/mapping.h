// The mapping of the region, shared by the read path and the writers.
#pragma once

#include <atomic>

namespace tavoshm {

// The mapping: null until attached, then its address for the life of the
// process. Set only by attach.cpp; hidden, like everything of the library
// that is not an export.
[[gnu::visibility("hidden")]] extern std::atomic<unsigned char*> pMap;

// Attaches on the caller's behalf (attach.cpp): the mapping, or null while
// "/shm_tavo" cannot be opened and mapped; every call made then tries again.
unsigned char* attach_mapping();

// The mapping if attached, else null.
inline unsigned char* attached() { return pMap.load(std::memory_order_acquire); }

// The mapped region, attaching on first use. The test of an attached region
// is inline: every export makes it.
inline unsigned char* mapping() {
    if (unsigned char* mapped = attached()) return mapped;
    return attach_mapping();
}

}  // namespace tavoshm
