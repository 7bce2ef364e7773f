// Attaching "/shm_tavo": one process-wide mapping, made on the first call
// that needs it and kept until the process ends.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "region_map.h"
#include "mapping.h"

// Since C library 2.34 shm_open lives in libc under a new version; bind the
// original one, which older devices export from librt, so the library loads
// on them too.
#if defined(__x86_64__)
__asm__(".symver shm_open,shm_open@GLIBC_2.2.5");
#elif defined(__arm__)
__asm__(".symver shm_open,shm_open@GLIBC_2.4");
#endif

namespace tavoshm {
namespace {

// Used only when a client comes first: owner and others get every access,
// the group none, less the umask. Under the usual umask 022 that leaves 0705,
// which a publisher running as another user can't open read-write; such a
// site starts its publisher first (doc/deployment.md).
constexpr mode_t creation_mode = 0707;

int shm_fd = -1;
pthread_mutex_t attach_lock = PTHREAD_MUTEX_INITIALIZER;

// Opens the existing object without O_CREAT first: where fs.protected_regular
// is set, O_CREAT on another user's object in /dev/shm fails with EACCES even
// though a plain read-write open is allowed.
int open_object() {
    int fd = shm_open(object_name, O_RDWR, 0);
    if (fd < 0 && errno == ENOENT) fd = shm_open(object_name, O_RDWR | O_CREAT, creation_mode);
    return fd;
}

void report_open_failure(int error) {
    fprintf(stderr, "Error! SHM:Unable to open shared memory!(%d:%s)\n", error, strerror(error));
}

void report_map_failure() {
    static constexpr char line[] = "Error! SHM:Unable to mmap\n";
    fwrite(line, 1, sizeof line - 1, stderr);
}

// An object shorter than the region (one just created, not yet sized by the
// publisher) must not be mapped: touching bytes past its end raises SIGBUS.
void* map_object(int fd) {
    if (lseek(fd, 0, SEEK_END) < region_size) return MAP_FAILED;
    return mmap(nullptr, region_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

// One attach attempt. A failed one closes its descriptor so that repeated
// attempts never pile them up; a later call starts again from the open.
int init_tavoshm() {
    shm_fd = open_object();
    if (shm_fd < 0) {
        report_open_failure(errno);
        return -1;
    }
    void* mapped = map_object(shm_fd);
    if (mapped == MAP_FAILED) {
        report_map_failure();
        close(shm_fd);
        shm_fd = -1;
        return -1;
    }
    pMap.store(static_cast<unsigned char*>(mapped), std::memory_order_release);
    return 0;
}

}  // namespace

std::atomic<unsigned char*> pMap{nullptr};

unsigned char* attach_mapping() {
    pthread_mutex_lock(&attach_lock);
    if (!pMap.load(std::memory_order_relaxed)) init_tavoshm();
    pthread_mutex_unlock(&attach_lock);
    return pMap.load(std::memory_order_acquire);
}

}  // namespace tavoshm
