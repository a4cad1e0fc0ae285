// The signals a child starts with and the descriptions of how one ended.
#include "signals.h"

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "process.h"
#include "process_testutil.h"

namespace brimlet {
namespace {

using namespace testenv;

// The mask of a "SigXxx:" line of /proc/self/status text.
uint64_t statusMask(const std::string& status, const std::string& key) {
  size_t at = status.find(key + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(Run, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {
  }, old_pipe{}, old_hup{}, old_rt{};
  ignore.sa_handler = SIG_IGN;
  const int rt = SIGRTMIN + 6;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  sigaction(rt, &ignore, &old_rt);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGRTMIN + 1);
  sigprocmask(SIG_BLOCK, &blocked, &old_mask);

  ScopedEnv path("PATH", kSystemPath);
  Expected<Execution> status = brimlet::Run("cat", {"/proc/self/status"});
  // With SIGPIPE ignored, yes would report a write error once head is gone.
  Expected<Execution> pipeline = brimlet::Run("sh", {"-c", "yes | head -n 1"});

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(rt, &old_rt, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(ErrorText(status), std::nullopt);
  EXPECT_EQ(statusMask(status->CombinedOut, "SigBlk"), 0u);
  // The C library's spawn leaves its own two internal signals (32 and 33)
  // ignored; every other signal must be back at its default.
  EXPECT_EQ(statusMask(status->CombinedOut, "SigIgn") & ~(bit(32) | bit(33)), 0u);
  ASSERT_EQ(ErrorText(pipeline), std::nullopt);
  EXPECT_EQ(pipeline->CombinedOut, "y\n");
}

TEST(Run, WaitsForEndOfFileHeldByADescendant) {
  TempDir dir;
  std::string prog = dir.Script("prog", "(sleep 1; printf late) & printf 'early '");
  ScopedEnv path("PATH", kSystemPath);
  auto start = std::chrono::steady_clock::now();
  Expected<Execution> r = brimlet::Run(prog, {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(ErrorText(r), std::nullopt);
  EXPECT_EQ(r->CombinedOut, "early late");
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
}

TEST(Run, CoreDumpIsReported) {
  // Only where a core lands as a plain file in the child's directory.
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern.find_first_of("|/") != std::string::npos) {
    GTEST_SKIP() << "core_pattern " << pattern;
  }
  TempDir dir;
  std::string prog =
      dir.Script("prog", "ulimit -c unlimited 2>/dev/null || exit 42\ncd \"$(dirname \"$0\")\"\nkill -SEGV $$");
  ScopedEnv path("PATH", kSystemPath);
  Expected<Execution> r = brimlet::Run(prog, {});
  if (r && r->ExitCode == 42) GTEST_SKIP() << "core size limit cannot be raised";
  EXPECT_EQ(ErrorText(r), "signal: segmentation fault (core dumped)");
}

TEST(CheckWaitStatus, Texts) {
  const struct {
    int status;
    std::optional<std::string> want;
  } cases[] = {
      {0, std::nullopt},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {1, "signal: hangup"},
      {6, "signal: aborted"},
      {9, "signal: killed"},
      {13, "signal: broken pipe"},
      {19, "signal: stopped (signal)"},
      {23, "signal: urgent I/O condition"},
      {31, "signal: bad system call"},
      {11 | 0x80, "signal: segmentation fault (core dumped)"},
      {32, "signal: signal 32"},
      {34, "signal: signal 34"},
      {64 | 0x80, "signal: signal 64 (core dumped)"},
  };
  for (const auto& c : cases) {
    const Expected<void> checked = CheckWaitStatus(c.status);
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error().message), c.want) << c.status;
  }
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// Each case runs in a child of its own: the dispositions are the process's.
TEST(RunSignals, ASignalWhileNoChildRunsIsKeptForTheEnd) {
  // Received while caught: given back at the end, the signals left blocked.
  EXPECT_EXIT(
      {
        CatchRunSignals();
        raise(SIGTERM);
        const int got = EndRunSignals();
        raise(SIGHUP);  // blocked: cannot end it before the report
        std::_Exit(got == SIGTERM && ReceivedSignal() == SIGTERM ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  // None: the dispositions are back, and a later signal acts as at start.
  EXPECT_EXIT(
      {
        CatchRunSignals();
        if (EndRunSignals() != 0) std::_Exit(4);
        raise(SIGINT);
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGINT), "");
  // Blocked when the run was started: left to the caller, as at start.
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        raise(SIGHUP);
        CatchRunSignals();
        std::_Exit(EndRunSignals() == 0 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(InterruptedText(SIGHUP), "interrupted by signal: hangup");
}

}  // namespace
}  // namespace brimlet
