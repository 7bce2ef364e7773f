// Region access shared by the read path and the writers.
#pragma once

namespace tavoshm {

// The mapped region, attaching on first use. Null while "/shm_tavo" cannot
// be opened and mapped; every call made then tries again.
unsigned char* region();

}  // namespace tavoshm
