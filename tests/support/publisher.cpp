#include "publisher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace tavoshm::test {

Publisher& Publisher::region() {
    static Publisher* publisher = [] {
        const int fd = open(object_path, O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ftruncate(fd, region_bytes) != 0) {
            perror("stand-in publisher: creating /dev/shm/shm_tavo");
            std::abort();
        }
        void* bytes = mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (bytes == MAP_FAILED) {
            perror("stand-in publisher: mmap");
            std::abort();
        }
        close(fd);
        return new Publisher(static_cast<unsigned char*>(bytes));
    }();
    return *publisher;
}

}  // namespace tavoshm::test
