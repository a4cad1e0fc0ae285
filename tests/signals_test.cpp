// Signals from the program's parent: dispositions it was started with, which
// its children must inherit, and signals sent to it while a child runs, which
// must reach the child and end the run with a report and no child left over.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"
#include "signals_testutil.h"

namespace {

using namespace sigtest;

using fake::kFooRecord;

TEST(Signals, StartedWithSigchldIgnoredTheChildIsStillWaitedFor) {
  Bench b;
  b.Program("apt-cache", kFooRecord);
  Started p(b, {"normalized-list", "foo"}, {SIGCHLD});
  Result r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_EQ(r.err, "");
}

// Signals ignored by the parent stay ignored in the children, as across an
// exec; those the program changes for itself are back at their default.
TEST(Signals, ChildrenInheritTheDispositionsTheProgramWasStartedWith) {
  const struct {
    const char* label;
    std::vector<int> ignored;
    uint64_t want;  // the child's ignored set among signals 1 to 31
  } cases[] = {
      {"none ignored", {}, 0},
      {"under nohup", {SIGHUP}, Bit(SIGHUP)},
      {"a background job", {SIGINT, SIGQUIT}, Bit(SIGINT) | Bit(SIGQUIT)},
      {"several, and the program's own",
       {SIGHUP, SIGUSR1, SIGTERM, SIGPIPE, SIGXFSZ, SIGCHLD},
       Bit(SIGHUP) | Bit(SIGUSR1) | Bit(SIGTERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    // Read by the shell itself, before it starts anything that changes its mask.
    b.Program(
        "apt-cache",
        std::string("while IFS= read -r l; do echo \"$l\"; done < /proc/$$/status > @DIR@/status\n") + kFooRecord);
    Started p(b, {"normalized-list", "foo"}, c.ignored);
    Result r = p.Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "foo=1.0\n");
    const std::string status = harness::ReadFile(b / "status");
    EXPECT_EQ(StatusMask(status, "SigIgn") & 0x7fffffffu, c.want);
    EXPECT_EQ(StatusMask(status, "SigBlk"), 0u);
  }
}

// A signal sent to the program alone reaches the child and every process of
// its group; the program waits, reports how the child ended, and ends with 1.
TEST(Signals, ForwardedToTheRunningChild) {
  const struct {
    int sig;
    const char* want;
  } cases[] = {
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGHUP, "signal: hangup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Bench b;
    // The fake waits for a grandchild that holds the pipe.
    b.Program("apt-cache",
              WritePid("$$", "child") + "sh -c '" + WritePid("$$", "grandchild") + "exec sleep 30' | cat\n");
    Started p(b, {"normalized-list", "foo"}, {});
    const pid_t grandchild = WaitForPid(b, "grandchild");
    const pid_t child = WaitForPid(b, "child");
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
    const auto start = std::chrono::steady_clock::now();
    Result r = p.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want + std::string("\n"));
    EXPECT_EQ(b.Log(), std::string("DATE ") + c.want + "\n");
    EXPECT_FALSE(Alive(child));
    EXPECT_TRUE(GoesAway(grandchild)) << "a descendant outlived the program";
  }
}

// A child that survives the signal passed on still ends the run: the output
// of an interrupted run is not trusted.
TEST(Signals, ChildThatEndsCleanlyAfterTheSignalStillFailsTheRun) {
  Bench b;
  b.Program("apt-cache", std::string("record() { ") + kFooRecord + "; exit 0; }\ntrap record TERM\n" +
                             WritePid("$$", "child") + "while :; do sleep 0.1; done\n");
  Started p(b, {"-debug", "normalized-list", "foo"}, {});
  WaitForPid(b, "child");
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  Result r = p.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "interrupted by signal: terminated\n");
  EXPECT_EQ(b.Log(), "DATE Debug log created at " + b.LogPath() + "\nDATE interrupted by signal: terminated\n");
}

// With several virtual names their resolvers run side by side: a signal
// reaches each running resolver's group, and none outlives the run.
TEST(Signals, ForwardedToEveryResolverRunningSideBySide) {
  Bench b;
  std::string notices;
  for (int i = 0; i < 3; ++i)
    notices +=
        "echo \"N: Can't select versions from package 'virt" + std::to_string(i) + "' as it is purely virtual\"\n";
  b.Program("apt-cache", notices);
  // Each resolver notes its own and its grandchild's process ids, and the
  // signal when it comes; the first takes a moment to end after it.
  b.Program("bash",
            "set -- $2\nexport N=$3\n"
            "trap 'echo > @DIR@/term-$N; [ $N = virt0 ] && sleep 0.5; exit 1' TERM\n" +
                WritePid("$$", "child-$N") + "sh -c '" + WritePid("$$", "grandchild-$N") +
                "exec sleep 30' | cat &\nwait\n");
  Started p(b, {"normalized-list", "virt0", "virt1", "virt2"}, {});
  const long processors = harness::UsableProcessors();
  const int running = processors >= 3 ? 3 : static_cast<int>(processors);
  std::vector<pid_t> pids;
  for (int i = 0; i < running; ++i) {
    pids.push_back(WaitForPid(b, "child-virt" + std::to_string(i)));
    pids.push_back(WaitForPid(b, "grandchild-virt" + std::to_string(i)));
  }
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  Result r = p.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "interrupted by signal: terminated\n");
  for (pid_t pid : pids) EXPECT_TRUE(GoesAway(pid)) << pid << " outlived the program";
  for (int i = 0; i < running; ++i) {
    EXPECT_TRUE(harness::FileExists(b / ("term-virt" + std::to_string(i)))) << "virt" << i << " got no signal";
  }
}

// Started with SIGTERM ignored, the program and its child both ignore it.
TEST(Signals, IgnoredAtStartStaysIgnored) {
  Bench b;
  b.Program("apt-cache", WritePid("$$", "child") + "sleep 0.5\n" + kFooRecord);
  Started p(b, {"normalized-list", "foo"}, {SIGTERM});
  WaitForPid(b, "child");
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  Result r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
