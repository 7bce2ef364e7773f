// Deliberately without <sys/mman.h>: on 32-bit targets built with 64-bit
// file offsets the library calls mmap64, and its prototype would rename our
// mmap; both names are defined here by hand.
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>

#include <cstddef>

namespace tavoshm::test {

Interposed& interposed() {
    static Interposed state;
    return state;
}

namespace {

constexpr std::size_t region_length = 18848;

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool take_failure(int error) {
    Interposed& state = interposed();
    if (!error || state.failures_left == 0) return false;
    if (state.failures_left > 0) --state.failures_left;
    errno = error;
    return true;
}

template <typename Offset>
void* map(const char* name, void* at, std::size_t length, int prot, int flags, int fd, Offset offset) {
    using Fn = void* (*)(void*, std::size_t, int, int, int, Offset);
    static const Fn next = real<Fn>(name);
    if (length == region_length) {
        ++interposed().region_maps;
        if (take_failure(interposed().fail_map_with)) return reinterpret_cast<void*>(-1);
    }
    return next(at, length, prot, flags, fd, offset);
}

}  // namespace
}  // namespace tavoshm::test

using namespace tavoshm::test;

extern "C" int shm_open(const char* name, int flags, mode_t mode) {
    using Fn = int (*)(const char*, int, mode_t);
    static const Fn next = real<Fn>("shm_open");
    interposed().opens.push_back({name, flags, static_cast<unsigned>(mode)});
    if (take_failure(interposed().fail_open_with)) return -1;
    return next(name, flags, mode);
}

extern "C" void* mmap(void* at, std::size_t length, int prot, int flags, int fd, long offset) {
    return map<long>("mmap", at, length, prot, flags, fd, offset);
}

extern "C" void* mmap64(void* at, std::size_t length, int prot, int flags, int fd, long long offset) {
    return map<long long>("mmap64", at, length, prot, flags, fd, offset);
}
