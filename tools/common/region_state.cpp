// The region's state for long-running tools (region_state.h).
#include "region_state.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "region_map.h"

namespace region_state {
namespace {

// What the bus error handler compares and says; set once before it is
// installed.
std::uintptr_t fault_start = 0, fault_end = 0;
const char* fault_line = nullptr;

// Runs inside a signal, so it keeps to async-signal-safe calls such as write and _exit: stdio or
// exit could deadlock on a lock that the interrupted code holds.
void on_bus_error(int, siginfo_t* info, void*) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (at >= fault_start && at < fault_end) {
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, fault_line, std::strlen(fault_line));
        _exit(1);
    }
    // Not the region's: the fault comes again with the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
}

}  // namespace

std::string object_path() { return std::string("/dev/shm") + tavoshm::object_name; }

// The first check to fail fills `why`; on true `why` is left as it was. An object just created and
// not yet sized gives "it holds 0 bytes", while one larger than the region passes.
bool ready(std::string& why) {
    const std::string path = object_path();
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        why = errno == ENOENT ? "it does not exist yet" : std::string("can't look at it: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "it is no regular file";
        return false;
    }
    if (info.st_size < tavoshm::region_size) {
        why = "it holds " + std::to_string(info.st_size) + " bytes, not yet the " +
              std::to_string(tavoshm::region_size) + " of the region";
        return false;
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        why = std::string("this user may not open it read-write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string what_happened(State state) {
    switch (state) {
    case State::live: return "/shm_tavo is live";
    case State::replaced:
        return "/shm_tavo was removed or replaced since it was attached (a publisher restarted): the object "
               "mapped here is no longer the publisher's";
    case State::shrunk:
        return "/shm_tavo was truncated below the region's " + std::to_string(tavoshm::region_size) +
               " bytes under this process";
    }
    return "";
}

// The fields are overwritten line by line, so they mean something only once found_ is true. The
// first matching mapping is kept, and a later call returns true without parsing again.
bool Mapped::find() {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return false;
    const std::string path = object_path();
    char line[4096];
    while (!found_ && std::fgets(line, sizeof line, maps)) {
        int name_at = 0;
        // Takes "7f10-7f20 rw-s 00000000 00:1a 42   /dev/shm/shm_tavo" as start 0x7f10, end
        // 0x7f20, device 0 and 0x1a, inode 42. The space before %n skips the padding, so name_at
        // is where the path begins; %n isn't counted in the result, hence five.
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %lx:%lx %lu %n", &start_, &end_, &device_major_,
                        &device_minor_, &inode_, &name_at) < 5)
            continue;
        const std::string_view name(line + name_at, std::strcspn(line + name_at, "\n"));
        // A name removed since shows as "... (deleted)".
        found_ = name == path || name == path + " (deleted)";
    }
    std::fclose(maps);
    return found_;
}

State Mapped::check() const {
    if (!found_) return State::live;
    struct stat info;
    if (stat(object_path().c_str(), &info) != 0 || major(info.st_dev) != device_major_ ||
        minor(info.st_dev) != device_minor_ || info.st_ino != inode_)
        return State::replaced;
    // This size is the mapped object's own only because device and inode matched above.
    return info.st_size < tavoshm::region_size ? State::shrunk : State::live;
}

void Mapped::stop_on_bus_error(const char* line) const {
    if (!found_) return;
    // One range and one line serve the whole process: a later call, from any Mapped, replaces
    // them.
    fault_start = start_;
    fault_end = end_;
    fault_line = line;
    struct sigaction bus {};
    bus.sa_sigaction = on_bus_error;
    // Without SA_SIGINFO the handler would get no si_addr to compare.
    bus.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &bus, nullptr);
}

}  // namespace region_state
