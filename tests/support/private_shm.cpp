#include "private_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavoshm::test {
namespace {

bool entered = false;
std::string problem = "enter_private_shm was not called";

bool write_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string failed(const char* step) { return std::string(step) + ": " + strerror(errno); }

// As root a new mount namespace is enough; otherwise a user namespace that
// maps this user to root inside it.
bool unshare_mounts(std::string* why) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) == 0) return true;
        *why = failed("unshare(CLONE_NEWNS)");
        return false;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        const int error = errno;
        *why = failed("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        // The kernel refuses a new user namespace to a threaded process, and
        // an emulator such as qemu-user runs threads of its own.
        if (error == EINVAL) *why += " (a threaded process can't enter a user namespace; run as root or under unshare -Ur)";
        return false;
    }
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        *why = failed("writing the user namespace's id maps");
        return false;
    }
    return true;
}

}  // namespace

bool enter_private_shm(std::string* why) {
    // Shows, on any machine, what one without namespaces gives.
    if (const char* denied = getenv("TAVOSHM_TEST_NO_PRIVATE_SHM"); denied && *denied) {
        *why = "TAVOSHM_TEST_NO_PRIVATE_SHM is set";
        return false;
    }
    if (!unshare_mounts(why)) return false;
    // Keep our mounts from propagating back to the machine's namespace.
    // (The type is ignored here; "none" rather than null keeps memcheck quiet.)
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = failed("making / private");
        return false;
    }
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m") != 0) {
        *why = failed("mounting a tmpfs on /dev/shm");
        return false;
    }
    return true;
}

unsigned char* map_new_region() {
    constexpr int region_bytes = 18848;
    const int fd = open("/dev/shm/shm_tavo", O_RDWR | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    void* bytes = ftruncate(fd, region_bytes) == 0
                      ? mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
    close(fd);
    return bytes == MAP_FAILED ? nullptr : static_cast<unsigned char*>(bytes);
}

bool have_private_shm() { return entered; }
const std::string& private_shm_problem() { return problem; }

// Called once from main, before anything else runs.
void enter_private_shm_or_note() {
    entered = enter_private_shm(&problem);
    if (!entered) fprintf(stderr, "note: region tests skip: no private /dev/shm here (%s)\n", problem.c_str());
}

}  // namespace tavoshm::test
