// Test main: enters a private /dev/shm before any test runs (and before any
// thread exists, which a user namespace requires). Where none can be had,
// the region tests skip, and so does the whole binary for ctest
// (SKIP_RETURN_CODE) unless a test failed: a run that tested nothing never
// counts as passed.
#include <gtest/gtest.h>

#include "private_shm.h"

namespace tavoshm::test {
void enter_private_shm_or_note();
}

constexpr int skipped_exit_code = 77;

int main(int argc, char** argv) {
    tavoshm::test::enter_private_shm_or_note();
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const int skipped = testing::UnitTest::GetInstance()->skipped_test_count();
    if (result != 0 || tavoshm::test::have_private_shm() || skipped == 0) return result;
    fprintf(stderr, "skipped: %d tests, no private /dev/shm here (%s)\n", skipped,
            tavoshm::test::private_shm_problem().c_str());
    return skipped_exit_code;
}
