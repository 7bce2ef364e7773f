// The operations that the benchmarks time, each beside two others: the
// competent peer (peer.h), the yardstick of the goals, and the plain
// baseline that forms every value text with sprintf ("%d,", "%llu,", "%f,",
// "%s,") and appends it with strncat, and reads every item with sscanf
// ("%d", "%lf", "%[^,]") and finds its comma with strchr. All work on one
// region, filled with realistic values, in a private /dev/shm.
#pragma once

#include <span>

namespace bench {

using Call = void (*)();

struct Operation {
    const char* name;
    Call own;       // through the library's exports
    Call baseline;  // the plain approach, on the same region
    Call peer;      // the competent peer, on the same region
};

// One side of an operation by its name: "own", "baseline" or "peer"; null
// for any other name.
Call side(const Operation& operation, const char* name);

// Enters a private /dev/shm, creates and fills "/shm_tavo" there, and checks
// that every operation gives the same answer text or region bytes on all
// three sides. Returns false, with the reason on stderr, when either fails.
bool set_up();

std::span<const Operation> operations();

// Keeps the result of a call alive for the optimiser.
extern volatile char sink;

}  // namespace bench
