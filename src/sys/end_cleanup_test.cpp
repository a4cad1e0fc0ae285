#include "end_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brimlet {
namespace {

void first() { (void)write(STDERR_FILENO, "first;", 6); }
void second() { (void)write(STDERR_FILENO, "second;", 7); }

// The registry is the process's, and the tests run before these (the signals'
// and the apt cache's) fill it: each case runs in a freshly started copy of
// the test program (the "threadsafe" style of death test), where it is empty,
// whichever tests ran before.
class EndCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(EndCleanup, RunsLatestFirstAtExitAndOnlyOnce) {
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

TEST_F(EndCleanup, RefusesPastItsRoom) {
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
