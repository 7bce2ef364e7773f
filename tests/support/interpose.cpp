// Deliberately without <sys/mman.h>: on 32-bit targets built with 64-bit
// file offsets the library calls mmap64, and its prototype would rename our
// mmap; both names are defined here by hand.
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace tavoshm::test {

Interposed& interposed() {
    static Interposed state;
    return state;
}

namespace {

constexpr std::size_t region_length = 18848;

std::mutex bookkeeping;
std::atomic<int> region_fd{-1};  // the descriptor of the last successful shm_open

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Whether the next call fails: one fault of those left (a negative count
// for every call).
bool take_fault() {
    std::lock_guard<std::mutex> hold(bookkeeping);
    Interposed& state = interposed();
    if (state.failures_left == 0) return false;
    if (state.failures_left > 0) --state.failures_left;
    return true;
}

bool take_failure(int error) {
    if (!error || !take_fault()) return false;
    errno = error;
    return true;
}

template <typename Offset>
void* map(const char* name, void* at, std::size_t length, int prot, int flags, int fd, Offset offset) {
    using Fn = void* (*)(void*, std::size_t, int, int, int, Offset);
    static const Fn next = real<Fn>(name);
    if (length == region_length) {
        {
            std::lock_guard<std::mutex> hold(bookkeeping);
            ++interposed().region_maps;
        }
        if (take_failure(interposed().fail_map_with)) return reinterpret_cast<void*>(-1);
    }
    return next(at, length, prot, flags, fd, offset);
}

// Only the size query on the region's descriptor is faulted: the test's own
// files (and the C library's streams) seek too.
template <typename Offset>
Offset seek(const char* name, int fd, Offset offset, int whence) {
    using Fn = Offset (*)(int, Offset, int);
    static const Fn next = real<Fn>(name);
    constexpr int seek_end = 2;
    if (fd == region_fd && offset == 0 && whence == seek_end) {
        if (take_failure(interposed().fail_seek_with)) return -1;
        if (interposed().short_size && take_fault()) return static_cast<Offset>(interposed().short_size);
    }
    return next(fd, offset, whence);
}

}  // namespace
}  // namespace tavoshm::test

using namespace tavoshm::test;

extern "C" int shm_open(const char* name, int flags, mode_t mode) {
    using Fn = int (*)(const char*, int, mode_t);
    static const Fn next = real<Fn>("shm_open");
    {
        std::lock_guard<std::mutex> hold(bookkeeping);
        interposed().opens.push_back({name, flags, static_cast<unsigned>(mode)});
    }
    if (take_failure(interposed().fail_open_with)) return -1;
    const int fd = next(name, flags, mode);
    if (fd >= 0) region_fd = fd;
    return fd;
}

extern "C" void* mmap(void* at, std::size_t length, int prot, int flags, int fd, long offset) {
    return map<long>("mmap", at, length, prot, flags, fd, offset);
}

extern "C" void* mmap64(void* at, std::size_t length, int prot, int flags, int fd, long long offset) {
    return map<long long>("mmap64", at, length, prot, flags, fd, offset);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) { return seek<off_t>("lseek", fd, offset, whence); }

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) { return seek<off64_t>("lseek64", fd, offset, whence); }
