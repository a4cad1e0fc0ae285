/*
 * Runs ExecSuccessful against two executors: one answers from a table with status 0 or 100, the
 * other fails before there is any execution. Both failures arrive as errors, told apart by their
 * line member: unset after a nonzero status, set when the error came from FailLine.
 */
#include "executor.h"

#include <gtest/gtest.h>

#include "fake_executor_testutil.h"

namespace brimlet {
namespace {

TEST(ExecSuccessful, OnlyARunThatEndedWithStatusZeroIsARecord) {
  FakeExecutor fake;
  fake.Answer("prog ok", "fine\n", 0);
  fake.Answer("prog bad", "E: broken\n", 100);
  Expected<ExecutionPtr> ok = ExecSuccessful(fake, "prog", {"ok"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->CombinedOut, "fine\n");
  Expected<ExecutionPtr> bad = ExecSuccessful(fake, "prog", {"bad"});
  ASSERT_FALSE(bad);
  // Taking the expected text from Error() keeps its wording out of this test.
  EXPECT_EQ(bad.error().message, *Execution({"prog bad", "E: broken\n", 100}).Error());
  EXPECT_FALSE(bad.error().line);
}

// An executor that cannot run the command at all.
class NoExecutor : public Executor {
 public:
  Expected<ExecutionPtr> Exec(std::string_view, const std::vector<std::string>&) override {
    return FailLine("cannot run");
  }
};

TEST(ExecSuccessful, ACommandThatCouldNotRunIsItsFailure) {
  NoExecutor none;
  Expected<ExecutionPtr> got = ExecSuccessful(none, "prog", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "cannot run");
  EXPECT_TRUE(got.error().line);
}

}  // namespace
}  // namespace brimlet
