// The operations that the benchmarks time, each beside its baseline: the
// plain approach that forms every value text with sprintf ("%d,", "%llu,",
// "%f,", "%s,") and appends it with strncat, and reads every item with
// sscanf ("%d", "%lf", "%[^,]") and finds its comma with strchr. Both work on
// one region, filled with realistic values, in a private /dev/shm.
#pragma once

#include <span>

namespace bench {

struct Operation {
    const char* name;
    void (*own)();       // through the library's exports
    void (*baseline)();  // the plain approach, on the same region
};

// Enters a private /dev/shm, creates and fills "/shm_tavo" there, and checks
// that every operation gives the baseline's answer text or region bytes.
// Returns false, with the reason on stderr, when either fails.
bool set_up();

std::span<const Operation> operations();

// Keeps the result of a call alive for the optimiser.
extern volatile char sink;

}  // namespace bench
