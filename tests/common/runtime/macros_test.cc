// The texts of fatal assertions, impossible branches and soft checks.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/macros.h"

namespace {

void unreachable_branch() {
    tu_assert_not_reached();
}

void broken_precondition(int x) {
    tu_assert(x > 0);
}

int soft_checked(int x) {
    tu_return_val_if_fail(x > 0, -1);
    return x;
}

void soft_check_then_exit() {
    tu_log_set_level(TU_LOG_DEBUG);
    int r = soft_checked(-3);
    _exit(r == -1 ? 0 : 1);
}

TEST(AssertionsDeathTest, FatalTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(unreachable_branch(),
                 "Code should not be reached at .*macros_test\\.cc:[0-9]+, function unreachable_branch\\(\\)\\. Aborting\\.");
    EXPECT_DEATH(broken_precondition(0),
                 "Assertion 'x > 0' failed at .*macros_test\\.cc:[0-9]+, function broken_precondition\\(\\)\\. Aborting\\.");
}

TEST(AssertionsDeathTest, SoftCheckLogsAtDebugAndReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // At the default level the soft check is silent; at debug level it names the check.
    EXPECT_EQ(soft_checked(-1), -1);
    EXPECT_EQ(soft_checked(4), 4);
    EXPECT_EXIT(soft_check_then_exit(), testing::ExitedWithCode(0),
                "Assertion 'x > 0' failed at .*macros_test\\.cc:[0-9]+, function soft_checked\\.");
}

}  // namespace
