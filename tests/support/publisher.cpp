#include "publisher.h"

#include <cstdio>
#include <cstdlib>

namespace tavoshm::test {

Publisher& Publisher::region() {
    static Publisher* publisher = [] {
        unsigned char* bytes = map_new_region();
        if (!bytes) {
            perror("stand-in publisher: creating /dev/shm/shm_tavo");
            std::abort();
        }
        return new Publisher(bytes);
    }();
    return *publisher;
}

}  // namespace tavoshm::test
