// Version text and probe, with the region unavailable: this binary never
// creates "/shm_tavo", so any attach attempt would show on stderr.
#include <gtest/gtest.h>

#include <cstring>

#include "support/private_shm.h"
#include "tavoshm.h"

namespace {

TEST(Version, TextCounterAndBuffer) {
    EXPECT_EQ(i, 0);  // before any call
    testing::internal::CaptureStderr();
    const char* first = version_read();
    EXPECT_STREQ(first, "0,0,0,2");
    EXPECT_EQ(i, 4);
    for (int left : {100, -1, 4, 0}) {
        i = left;
        EXPECT_EQ(version_read(), first);
        EXPECT_STREQ(first, "0,0,0,2");
        EXPECT_EQ(i, 4);
    }
    __dummy_func_for_compile_check();
    EXPECT_EQ(i, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The two answer buffers are apart: neither call disturbs the other's text.
TEST(Version, BufferIsApartFromTheReadAnswer) {
    if (!tavoshm::test::have_private_shm()) GTEST_SKIP() << "no private /dev/shm: " << tavoshm::test::private_shm_problem();
    const char* version = version_read();
    testing::internal::CaptureStderr();
    const char* answer = shm_read(6144, 1);  // fails to attach: empty
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(answer, version);
    EXPECT_STREQ(version, "0,0,0,2");
    EXPECT_STREQ(answer, "");
    EXPECT_EQ(errors.rfind("Error! SHM:", 0), 0u);
}

}  // namespace
