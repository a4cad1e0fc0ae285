#include "end_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brimlet {
namespace {

void first() { (void)write(STDERR_FILENO, "first;", 6); }
void second() { (void)write(STDERR_FILENO, "second;", 7); }

// Each case runs in a child of its own: the registry is the process's.
TEST(EndCleanup, RunsLatestFirstAtExitAndOnlyOnce) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(AddEndCleanup(first));
        ASSERT_TRUE(AddEndCleanup(second));
        RunEndCleanups();
        RunEndCleanups();
        std::exit(3);  // the exit handler runs none again
      },
      ::testing::ExitedWithCode(3), "^second;first;$");
  EXPECT_EXIT(
      {
        ASSERT_TRUE(AddEndCleanup(first));
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "^first;$");
}

TEST(EndCleanup, RefusesPastItsRoom) {
  EXPECT_EXIT(
      {
        for (size_t i = 0; i < kMaxEndCleanups; ++i)
          if (!AddEndCleanup(first)) std::_Exit(10);
        std::_Exit(AddEndCleanup(first) ? 11 : 12);
      },
      ::testing::ExitedWithCode(12), "");
}

}  // namespace
}  // namespace brimlet
