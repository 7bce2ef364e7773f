// Faults of the attach, injected (shm_open, the size query, mmap) and real
// (an address-space limit, many failed attempts, a removed name). Each
// scenario runs in a forked child, which starts unattached.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/child.h"
#include "support/interpose.h"
#include "support/publisher.h"
#include "tavoshm.h"

namespace tavoshm::test {
namespace {

constexpr char map_line[] = "Error! SHM:Unable to mmap\n";

std::string open_line(int error) {
    return "Error! SHM:Unable to open shared memory!(" + std::to_string(error) + ":" + strerror(error) + ")\n";
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int n = 0; n < times; ++n) all += text;
    return all;
}

class FaultTest : public testing::Test {
protected:
    void SetUp() override {
        if (!have_private_shm()) GTEST_SKIP() << "no private /dev/shm: " << private_shm_problem();
        make_object(region_bytes);
        put_object_i32(6144, 4);
    }
};

struct Fault {
    const char* name;
    std::function<void(Interposed&)> arm;  // makes every call of one attempt fail
    int calls_per_attempt;                 // faulted calls that one attempt makes
    std::string line;
};

// Every export that needs the region gives its unavailable result and the
// line of the failed step, keeps no descriptor, and attaches once the fault
// is gone.
TEST_F(FaultTest, InjectedFaultsGiveTheirLineAndResultThenAttach) {
    const Fault faults[] = {
        {"open ENOENT", [](Interposed& s) { s.fail_open_with = ENOENT; }, 2, open_line(ENOENT)},  // both opens
        {"open EACCES", [](Interposed& s) { s.fail_open_with = EACCES; }, 1, open_line(EACCES)},
        {"open EMFILE", [](Interposed& s) { s.fail_open_with = EMFILE; }, 1, open_line(EMFILE)},
        {"open EINTR", [](Interposed& s) { s.fail_open_with = EINTR; }, 1, open_line(EINTR)},
        {"size EINTR", [](Interposed& s) { s.fail_seek_with = EINTR; }, 1, map_line},
        {"size short", [](Interposed& s) { s.short_size = region_bytes - 1; }, 1, map_line},
        {"size one byte", [](Interposed& s) { s.short_size = 1; }, 1, map_line},
        {"mmap ENOMEM", [](Interposed& s) { s.fail_map_with = ENOMEM; }, 1, map_line},
        {"mmap EACCES", [](Interposed& s) { s.fail_map_with = EACCES; }, 1, map_line},
    };
    for (const Fault& fault : faults) {
        make_object(region_bytes);
        put_object_i32(6144, 4);
        const ChildResult child = in_child([&fault](std::string& notes) {
            fault.arm(interposed());
            interposed().failures_left = 3 * fault.calls_per_attempt;
            const int descriptors = open_descriptors();
            notes += std::string("[") + shm_read(6144, 1) + "]";
            notes += std::to_string(shm_write(6148, 1, "8")) + std::to_string(shm_sys_write(2116, 12, "1"));
            notes += " fds+" + std::to_string(open_descriptors() - descriptors) + "|";
            const std::size_t opens = interposed().opens.size();
            notes += shm_read(6144, 2);
            notes += "|" + std::to_string(shm_write(6148, 1, "9"));
            notes += shm_read(6148, 1);
            notes += " opens+" + std::to_string(interposed().opens.size() - opens);
        });
        EXPECT_EQ(child.notes, "[]22 fds+0|4,0|09 opens+1") << fault.name;
        EXPECT_EQ(child.errors, repeat(fault.line, 3)) << fault.name;
    }
}

// The process's mapped size, in bytes, from /proc/self/status.
rlim_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        rlim_t kilobytes;
        if (key == "VmSize:" && status >> kilobytes) return kilobytes * 1024;
    }
    return RLIM_INFINITY;
}

// A mapping that fails for real: with the address space capped at what the
// process already maps, the region's mmap fails; lifted, the next call maps.
TEST_F(FaultTest, MappingFailsUnderAnAddressSpaceLimit) {
    const ChildResult child = in_child([](std::string& notes) {
        rlimit unlimited;
        getrlimit(RLIMIT_AS, &unlimited);
        rlimit tight = unlimited;
        tight.rlim_cur = mapped_bytes();
        char limited[64];
        if (setrlimit(RLIMIT_AS, &tight) != 0) {
            notes += "setrlimit failed";
            return;
        }
        // An emulator (qemu-user) keeps the limit from its guest's mappings.
        if (void* probe = mmap(nullptr, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); probe != MAP_FAILED) {
            munmap(probe, 65536);
            setrlimit(RLIMIT_AS, &unlimited);
            notes += "unenforced";
            return;
        }
        const bool read_empty = *shm_read(6144, 1) == '\0';
        const int status = shm_write(6148, 1, "1");
        setrlimit(RLIMIT_AS, &unlimited);
        snprintf(limited, sizeof limited, "%d %d maps %d", read_empty, status, interposed().region_maps);
        notes += limited;
        notes += std::string("|") + shm_read(6144, 2);
        notes += " maps " + std::to_string(interposed().region_maps);
    });
    if (child.notes == "unenforced") GTEST_SKIP() << "the address-space limit is not enforced here (an emulator?)";
    EXPECT_EQ(child.notes, "1 2 maps 2|4,0 maps 3");
    EXPECT_EQ(child.errors, repeat(map_line, 2));
}

// Failed attempts close what they opened: 10,000 of them, with a real short
// object and with a mapping that always fails, leave the count of open
// descriptors as it was, and each writes its line.
TEST_F(FaultTest, TenThousandFailedAttemptsKeepNoDescriptor) {
    constexpr int attempts = 10000;
    const std::function<void()> faults[] = {
        [] { make_object(100); },
        [] { interposed().fail_map_with = ENOMEM, interposed().failures_left = -1; },
    };
    for (const auto& arm : faults) {
        const ChildResult child = in_child([&arm](std::string& notes) {
            arm();
            const int descriptors = open_descriptors();
            int answered = 0;
            for (int n = 0; n < attempts; ++n) answered += *shm_read(6144, 1) != '\0';
            notes += std::to_string(answered) + " fds+" + std::to_string(open_descriptors() - descriptors);
            notes += " opens " + std::to_string(interposed().opens.size());
        });
        EXPECT_EQ(child.notes, "0 fds+0 opens " + std::to_string(attempts));
        EXPECT_EQ(child.errors.size(), attempts * (sizeof map_line - 1));
        EXPECT_EQ(child.errors, repeat(map_line, attempts));
    }
}

// Once attached, the library stays on the object it mapped: reads and
// writes keep working on it after its name is removed, and a new object
// under the same name is neither opened nor touched.
TEST_F(FaultTest, RemovedNameKeepsTheFirstMapping) {
    const ChildResult child = in_child([](std::string& notes) {
        const int fd = open(object_path, O_RDWR);
        void* first = mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (first == MAP_FAILED) return;
        notes += shm_read(6144, 1);
        make_object(region_bytes);  // removes the name, then a new object under it
        put_object_i32(6144, 99);
        notes += "|" + std::to_string(shm_write(6144, 1, "5"));
        notes += shm_read(6144, 1);
        std::int32_t old_value, new_value = 0;
        std::memcpy(&old_value, static_cast<unsigned char*>(first) + 6144, 4);
        const int fresh = open(object_path, O_RDONLY);
        if (pread(fresh, &new_value, 4, 6144) != 4) notes += " pread failed";
        close(fresh);
        notes += "|" + std::to_string(old_value) + " " + std::to_string(new_value);
        notes += " opens " + std::to_string(interposed().opens.size());
    });
    EXPECT_EQ(child.notes, "4|05|5 99 opens 1");
    EXPECT_EQ(child.errors, "");
}

}  // namespace
}  // namespace tavoshm::test
