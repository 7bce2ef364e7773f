// Attaching on demand. Each scenario runs in a forked child: the library's
// mapping lasts for the life of a process, and this process never attaches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/interpose.h"
#include "support/publisher.h"
#include "tavoshm.h"

namespace tavoshm::test {
namespace {

// open_line completes this with the errno value and its text, so a refused open reads "Error!
// SHM:Unable to open shared memory!(13:Permission denied)" and a newline.
constexpr char open_line_prefix[] = "Error! SHM:Unable to open shared memory!(";
// Expected both when mmap itself fails and when the object is too short to be mapped.
constexpr char map_line[] = "Error! SHM:Unable to mmap\n";

std::string open_line(int error, const char* text) {
    return open_line_prefix + std::to_string(error) + ":" + text + ")\n";
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int n = 0; n < times; ++n) all += text;
    return all;
}

// Looks at the object with stat, not through the library, so a child can call it before anything
// is attached. Any stat failure counts as "absent". The mask 07777 drops the file type bits,
// leaving four octal digits such as 0707.
std::string object_mode_and_size() {
    struct stat st;
    if (stat(object_path, &st) != 0) return "absent";
    char text[64];
    snprintf(text, sizeof text, "mode=%04o size=%lld", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<long long>(st.st_size));
    return text;
}

class AttachTest : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp, so remove_object runs only on a private /dev/shm and can't
        // delete an object that other programs on the machine use. Past it, each test starts with
        // no object.
        if (!have_private_shm()) GTEST_SKIP() << "no private /dev/shm: " << private_shm_problem();
        remove_object();
    }
};

// A missing object is created with 0707 less the umask and no size: that
// attempt fails as a short object, and a later call attaches once sized.
TEST_F(AttachTest, MissingObjectIsCreatedEmptyThenAttachedOnceSized) {
    // The modes are 0707 with the umask's bits cleared: 0022 takes the write bit from others,
    // giving 0705, and 0077 takes all of theirs, giving 0700.
    for (const auto& [umask_bits, mode] : {std::pair{0000u, "0707"}, {0022u, "0705"}, {0077u, "0700"}}) {
        remove_object();
        // The init capture is needed because C++17 doesn't let a lambda capture a structured
        // binding by its name alone.
        const ChildResult child = in_child([umask_bits = umask_bits](std::string& notes) {
            // Set in the child, so the umask of the test process stays as it was for the next
            // round.
            umask(umask_bits);
            notes += shm_read(6144, 1);
            notes += "|" + object_mode_and_size() + "|";
            // Growing the object in the same child is what lets the second shm_read succeed: it
            // has to try the attach again, not remember the first failure.
            if (truncate(object_path, region_bytes) != 0) notes += "truncate failed";
            put_object_i32(6144, 7);
            notes += shm_read(6144, 1);
        });
        // The text starts with "|" because the first read gave an empty string. The single
        // map_line below belongs to that read; the second one wrote nothing.
        EXPECT_EQ(child.notes, std::string("|mode=") + mode + " size=0|7") << "umask " << umask_bits;
        EXPECT_EQ(child.errors, map_line);
    }
}

// The existing object is opened without O_CREAT; only a missing one is
// opened again with O_CREAT and 0707.
TEST_F(AttachTest, OpensWithoutCreateFirst) {
    make_object(region_bytes);
    ChildResult child = in_child([](std::string& notes) {
        shm_read(6144, 1);
        for (const OpenCall& call : interposed().opens)
            notes += call.name + " " + std::to_string(call.flags) + " " + std::to_string(call.mode) + ";";
    });
    // One open with O_RDWR alone and a recorded mode of 0: an object that exists is not opened a
    // second time.
    EXPECT_EQ(child.notes, "/shm_tavo " + std::to_string(O_RDWR) + " 0;");

    remove_object();
    child = in_child([](std::string& notes) {
        shm_read(6144, 1);
        for (const OpenCall& call : interposed().opens)
            notes += call.name + " " + std::to_string(call.flags) + " " + std::to_string(call.mode) + ";";
    });
    EXPECT_EQ(child.notes, "/shm_tavo " + std::to_string(O_RDWR) + " 0;/shm_tavo " +
                               std::to_string(O_RDWR | O_CREAT) + " " + std::to_string(0707) + ";");
}

// Every call that needs the region tries again and writes its line again.
TEST_F(AttachTest, DeniedOpenIsReportedOnEveryCall) {
    // Root passes the permission check on a 0600 object, so the child must become another user,
    // and only a privileged process may do that.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    make_object(region_bytes, 0600);
    const ChildResult child = in_child([](std::string& notes) {
        // The group goes first: once setuid has given up root, setgid would no longer be
        // permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            notes = "could not drop privileges";
            return;
        }
        notes += std::string("[") + shm_read(6144, 1) + "]";
        // A braced list is evaluated from left to right, so the calls run in the order written.
        // The last one names an address outside the banks and still gives 2, because the attach
        // fails before the address is looked at.
        for (int status : {shm_write(6144, 1, "1"), shm_sys_write(2048, 3, "a"), shm_write(1, 1, "1")})
            notes += std::to_string(status);
        notes += std::string("[") + shm_read(6144, 0) + "]";
    });
    // Root of a user namespace that maps no other user can't drop to one.
    if (child.notes == "could not drop privileges") GTEST_SKIP() << "user 65534 is not mapped here";
    EXPECT_EQ(child.notes, "[]222[]");
    // Four lines for five calls: one from the first read and three from the writers. The read with
    // count 0 doesn't attach, so it reports nothing.
    EXPECT_EQ(child.errors, repeat(open_line(13, "Permission denied"), 4));
}

TEST_F(AttachTest, NonPositiveCountNeverAttaches) {
    const ChildResult child = in_child([](std::string& notes) {
        notes += shm_read(6144, 0);
        notes += shm_read(6144, -1);
        // No open recorded and no object created: the count is tested before the region is asked
        // for.
        notes += std::to_string(interposed().opens.size()) + " " + object_mode_and_size();
    });
    EXPECT_EQ(child.notes, "0 absent");
    EXPECT_EQ(child.errors, "");
}

// The writers attach before they look at their arguments.
TEST_F(AttachTest, WritersGiveTwoWhileUnavailableWhateverTheArguments) {
    make_object(100);
    const ChildResult child = in_child([](std::string& notes) {
        // Each call has a fault of its own that would give 1 on a mapped region: an address
        // outside the banks, a group that doesn't exist, a null text.
        for (int status : {shm_write(1, 1, "1"), shm_sys_write(0, 0, ""), shm_write(6144, 1, nullptr)})
            notes += std::to_string(status);
        if (truncate(object_path, region_bytes) != 0) notes += "truncate failed";
        // With the object at full size the same kinds of call get past the attach, and their
        // arguments now decide the result, 1.
        for (int status : {shm_write(1, 1, "1"), shm_sys_write(0, 0, "")}) notes += std::to_string(status);
    });
    EXPECT_EQ(child.notes, "22211");
    EXPECT_EQ(child.errors, repeat(map_line, 3));
}

TEST_F(AttachTest, AttachesOnceAndStaysAttached) {
    make_object(region_bytes);
    put_object_i32(6144, 5);
    const ChildResult child = in_child([](std::string& notes) {
        const std::string first = shm_read(6144, 1);
        shm_write(6148, 1, "6");
        shm_sys_write(2116, 12, "1");
        char out[32] = "";
        // This call appends and keeps the comma after the last value, hence "5,6," where shm_read
        // would give "5,6".
        shm_access_fnc(6144, 2, out, sizeof out);
        notes += first + "|" + out + "|";
        notes += std::to_string(interposed().opens.size()) + " " + std::to_string(interposed().region_maps);
    });
    // The closing "1 1" is one open and one mapping for four calls through four different entry
    // points.
    EXPECT_EQ(child.notes, "5|5,6,|1 1");
    EXPECT_EQ(child.errors, "");
}

// A failed mapping closes its descriptor; the next call starts over from
// the open and attaches.
TEST_F(AttachTest, FailedMappingIsRetriedFromTheOpen) {
    make_object(region_bytes);
    put_object_i32(6144, 9);
    const ChildResult child = in_child([](std::string& notes) {
        interposed().fail_map_with = ENOMEM;
        // Only the next mapping fails, so the second read can succeed within the same child.
        interposed().failures_left = 1;
        // Counted before the failing call, so the difference taken afterwards is 0 only if that
        // call closed what it opened.
        const int descriptors = open_descriptors();
        notes += std::string("[") + shm_read(6144, 1) + "]";
        notes += std::to_string(open_descriptors() - descriptors) + "|";
        notes += shm_read(6144, 1);
        notes += "|" + std::to_string(interposed().opens.size());
    });
    // Two opens, one for each attempt. The object exists, so neither attempt needs the second open
    // with O_CREAT.
    EXPECT_EQ(child.notes, "[]0|9|2");
    EXPECT_EQ(child.errors, map_line);
}

TEST_F(AttachTest, ShortObjectIsNotMapped) {
    // One byte short is the closest size that must still be refused.
    make_object(region_bytes - 1);
    const ChildResult child = in_child([](std::string& notes) {
        const int descriptors = open_descriptors();
        for (int n = 0; n < 3; ++n) notes += std::string("[") + shm_read(6144, 1) + "]";
        notes += std::to_string(open_descriptors() - descriptors) + " " + std::to_string(interposed().region_maps);
    });
    EXPECT_EQ(child.notes, "[][][]0 0");
    EXPECT_EQ(child.errors, repeat(map_line, 3));
}

TEST_F(AttachTest, AccessFunctionAttachesOnDemand) {
    ChildResult child = in_child([](std::string& notes) {
        // The "x" shows both outcomes: a failed attach leaves the buffer as it was, and a
        // successful call appends after what is there.
        char out[32] = "x";
        shm_access_fnc(6144, 1, out, sizeof out);
        notes += out;
    });
    EXPECT_EQ(child.notes, "x");
    EXPECT_EQ(child.errors, map_line);  // the open created it empty

    make_object(region_bytes);
    put_object_i32(6144, 4);
    child = in_child([](std::string& notes) {
        char out[32] = "x";
        shm_access_fnc(6144, 1, out, sizeof out);
        notes += out;
    });
    EXPECT_EQ(child.notes, "x4,");
    EXPECT_EQ(child.errors, "");
}

// Threads whose first region calls meet map the region once.
TEST_F(AttachTest, ConcurrentFirstCallsMapOnce) {
    make_object(region_bytes);
    put_object_i32(6144, 3);
    const ChildResult child = in_child([](std::string& notes) {
        constexpr int thread_count = 64;
        // A start gate: each thread counts itself in and then spins until the count is 0, so the
        // 64 first calls begin close together. Without it, early threads could finish attaching
        // before later ones start, and the race would go untested.
        std::atomic<int> waiting{thread_count};
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int n = 0; n < thread_count; ++n)
            threads.emplace_back([&] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                char out[32] = "";
                shm_access_fnc(6144, 1, out, sizeof out);
                // The comparison adds 1 or 0, so 64 means that each thread read the value,
                // including those that lost the race to attach.
                good += std::string(out) == "3,";
            });
        // The joins come before the counters are read, so the totals are final.
        for (std::thread& thread : threads) thread.join();
        notes += std::to_string(good.load()) + " " + std::to_string(interposed().region_maps);
    });
    EXPECT_EQ(child.notes, "64 1");
    EXPECT_EQ(child.errors, "");
}

}  // namespace
}  // namespace tavoshm::test
