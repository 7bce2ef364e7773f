// Puts the test process in a mount namespace of its own with an empty tmpfs
// on /dev/shm, so that no test ever sees or touches the machine's objects.
#pragma once

#include <string>

namespace tavoshm::test {

// Returns false, with the reason in `why`, when no private /dev/shm can be
// had here (or TAVOSHM_TEST_NO_PRIVATE_SHM is set); region tests then skip.
bool enter_private_shm(std::string* why);

// Whether enter_private_shm succeeded, and why not.
bool have_private_shm();
const std::string& private_shm_problem();

// A stand-in publisher's first step: creates "/shm_tavo" in the private
// /dev/shm (zeroed, 18848 bytes) and maps it for the caller, who places bytes
// through this mapping, never through the library. Null on failure, with
// errno set.
unsigned char* map_new_region();

}  // namespace tavoshm::test
