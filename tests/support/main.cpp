// Test main: enters a private /dev/shm before any test runs (and before any
// thread exists, which a user namespace requires).
#include <gtest/gtest.h>

namespace tavoshm::test {
void enter_private_shm_or_note();
}

int main(int argc, char** argv) {
    tavoshm::test::enter_private_shm_or_note();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
