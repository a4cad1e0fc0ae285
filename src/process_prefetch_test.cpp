// Commands run side by side ahead of their turn: each answered in the order
// asked for, at most so many at once, none held up by another's full pipe,
// and none left running once the rest is no longer wanted.
#include "process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apt.h"
#include "fake_executor_testutil.h"
#include "json_write_internal.h"
#include "log.h"
#include "process_testutil.h"
#include "resolve.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

using namespace testenv;
using Clock = std::chrono::steady_clock;

Command Sh(const std::string& script) { return Command{"sh", {"-c", script}}; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until path holds a line (a process id written by a child).
pid_t WaitForPid(const std::string& path) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  std::string text;
  while (!(text = ReadAll(path)).ends_with("\n")) {
    if (Clock::now() > until) {
      ADD_FAILURE() << "no process id in " << path;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<pid_t>(std::stol(text));
}

// Whether a process of that id still exists (reaped children do not).
bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The commands' records come back in the order asked for, though the later
// ones end first, and the debug log has them in that order too.
TEST(Prefetch, RecordsInTheOrderAskedForWhateverOrderTheyEnd) {
  ScopedEnv path("PATH", kSystemPath);
  TempDir dir;
  const std::string log = dir / "debug.log";
  std::vector<Command> commands;
  for (int i = 0; i < 5; ++i) {
    // The first sleeps longest; each leaves its end in a shared file.
    commands.push_back(Sh("sleep 0." + std::to_string(5 - i) + "; echo " + std::to_string(i) + " >> " + dir.path() +
                          "/ends; echo out" + std::to_string(i)));
  }
  ASSERT_TRUE(OpenLog(log, true));
  {
    BinExecutor executor(8);
    executor.Prefetch(commands);
    for (int i = 0; i < 5; ++i) {
      Expected<ExecutionPtr> ran = executor.Exec(commands[i].name, commands[i].args);
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
      EXPECT_EQ(**ran, (Execution{CmdLine("sh", commands[i].args), "out" + std::to_string(i) + "\n", 0}));
    }
  }
  CloseLog();
  EXPECT_EQ(ReadAll(dir / "ends"), "4\n3\n2\n1\n0\n") << "they ran side by side";
  const std::string text = ReadAll(log);
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string record =
        DebugRecord(Execution{CmdLine("sh", commands[i].args), "out" + std::to_string(i) + "\n", 0});
    const size_t found = text.find(record, at);
    ASSERT_NE(found, std::string::npos) << "record " << i << " out of order:\n" << text;
    at = found + record.size();
  }
}

// No more than the cap run at once: each child notes its start and end, and
// at no point of that sequence are more than the cap between the two.
TEST(Prefetch, AtMostTheCapRunAtOnce) {
  ScopedEnv path("PATH", kSystemPath);
  for (size_t cap : {size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(cap);
    TempDir dir;
    const std::string events = dir / "events";
    std::vector<Command> commands;
    for (int i = 0; i < 6; ++i) {
      commands.push_back(Sh("echo + >> " + events + "; sleep 0.05; echo - >> " + events));
    }
    BinExecutor executor(cap);
    executor.Prefetch(commands);
    for (const Command& c : commands) {
      Expected<ExecutionPtr> ran = executor.Exec(c.name, c.args);
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
    }
    size_t now = 0, most = 0;
    for (char ch : ReadAll(events)) {
      if (ch == '+') most = std::max(most, ++now);
      if (ch == '-') --now;
    }
    EXPECT_EQ(most, cap);
  }
  EXPECT_GE(OnlineProcessors(), 1u);
}

// A child that writes far more than a pipe holds is read while the one
// asked for first is waited for: the first waits for the second's end.
TEST(Prefetch, AChildFillingItsPipeDoesNotHoldUpTheOthers) {
  ScopedEnv path("PATH", kSystemPath);
  TempDir dir;
  const std::string marker = dir / "big-done";
  const Command first = Sh("i=0; while [ ! -e " + marker +
                           " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
                           "[ -e " +
                           marker + " ] && echo saw it");
  const Command big = Sh("head -c 8388608 /dev/zero; touch " + marker);
  BinExecutor executor(4);
  executor.Prefetch({first, big});
  Expected<ExecutionPtr> a = executor.Exec(first.name, first.args);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ((*a)->CombinedOut, "saw it\n");
  EXPECT_EQ((*a)->ExitCode, 0);
  Expected<ExecutionPtr> b = executor.Exec(big.name, big.args);
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_EQ((*b)->CombinedOut, std::string(size_t{8} << 20, '\0'));
}

// Outcomes as Run gives them, each in its turn: a command that cannot start
// and one ended by a signal are failures, a non-zero status is a record.
TEST(Prefetch, OutcomesAreRunsOutcomes) {
  ScopedEnv path("PATH", kSystemPath);
  TempDir dir;
  const std::vector<Command> commands = {
      Sh("echo a; exit 3"),
      Command{dir.path() + "/none", {}},
      Sh("kill -9 $$"),
      Command{"printf", {"%s-%s", "a b", "c"}},
  };
  BinExecutor executor(2);
  executor.Prefetch(commands);
  std::vector<std::string> got;
  for (const Command& c : commands) {
    Expected<ExecutionPtr> ran = executor.Exec(c.name, c.args);
    Expected<Execution> alone = brimlet::Run(c.name, c.args);
    ASSERT_EQ(ran.has_value(), alone.has_value());
    if (ran) {
      EXPECT_EQ(**ran, *alone);
    } else {
      EXPECT_EQ(ran.error().message, alone.error().message);
    }
  }
}

// Once a command fails the rest is not wanted: the children still running
// are killed and reaped, by DropPrefetched or by the executor's end.
TEST(Prefetch, TheRestEndsAfterAnEarlyFailure) {
  ScopedEnv path("PATH", kSystemPath);
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "destroyed");
    TempDir dir;
    std::vector<Command> commands = {Sh("exit 3")};
    for (int i = 0; i < 3; ++i) {
      commands.push_back(Sh("echo $$ > " + dir.path() + "/pid" + std::to_string(i) + "; exec sleep 30"));
    }
    std::vector<pid_t> pids;
    const auto start = Clock::now();
    {
      BinExecutor executor(8);
      executor.Prefetch(commands);
      Expected<ExecutionPtr> ran = executor.Exec(commands[0].name, commands[0].args);
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
      EXPECT_EQ((*ran)->ExitCode, 3);
      for (int i = 0; i < 3; ++i) pids.push_back(WaitForPid(dir / ("pid" + std::to_string(i))));
      for (pid_t p : pids) EXPECT_TRUE(Alive(p));
      if (drop) {
        executor.DropPrefetched();
        for (pid_t p : pids) EXPECT_FALSE(Alive(p)) << "reaped at once";
        // The hint is gone: a later command runs as it is asked for.
        Expected<ExecutionPtr> later = executor.Exec("printf", {"x"});
        ASSERT_TRUE(later.has_value()) << later.error().message;
        EXPECT_EQ((*later)->CombinedOut, "x");
      }
    }
    for (pid_t p : pids) EXPECT_FALSE(Alive(p));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  }
}

// A command other than the one prefetched next ends the prefetched ones and
// runs as it is asked for.
TEST(Prefetch, AnotherCommandDropsTheHint) {
  ScopedEnv path("PATH", kSystemPath);
  TempDir dir;
  const Command waiting = Sh("echo $$ > " + dir.path() + "/pid; exec sleep 30");
  BinExecutor executor(2);
  executor.Prefetch({waiting, Sh("echo two")});
  const pid_t pid = WaitForPid(dir / "pid");
  Expected<ExecutionPtr> ran = executor.Exec("printf", {"x"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ((*ran)->CombinedOut, "x");
  EXPECT_FALSE(Alive(pid));
}

// A signal the program gets is passed on to every running child: the one
// asked for next reports it, and the others have ended too.
TEST(Prefetch, SignalsReachEveryRunningChild) {
  ScopedEnv path("PATH", kSystemPath);
  TempDir dir;
  std::vector<Command> commands;
  for (int i = 0; i < 3; ++i) {
    commands.push_back(Sh("echo $$ > " + dir.path() + "/pid" + std::to_string(i) + "; exec sleep 30"));
  }
  // The last sends the signal once the others are known to run.
  commands.push_back(Sh("cd " + dir.path() +
                        "; while [ ! -s pid0 ] || [ ! -s pid1 ] || [ ! -s pid2 ]; do sleep 0.01; done; "
                        "kill -TERM $PPID; exec sleep 30"));
  const auto start = Clock::now();
  BinExecutor executor(8);
  executor.Prefetch(commands);
  Expected<ExecutionPtr> ran = executor.Exec(commands[0].name, commands[0].args);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message, "signal: terminated");
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(WaitForPid(dir / ("pid" + std::to_string(i))));
  executor.DropPrefetched();
  for (pid_t p : pids) EXPECT_FALSE(Alive(p));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// The lister tells the executor of every resolver the walk will run, in
// the walk's order, and drops the hint once the walk is over.
class HintedExecutor : public FakeExecutor {
 public:
  void Prefetch(const std::vector<Command>& commands) override {
    for (const Command& c : commands) calls.push_back("prefetch " + CmdLine(c.name, c.args));
  }
  void DropPrefetched() override { calls.push_back("drop"); }
};

TEST(Prefetch, TheListerHintsTheResolversInTheWalksOrder) {
  const std::string notices =
      "N: Can't select versions from package 'mail-transport-agent' as it is purely virtual\n"
      "stray line\n\n"
      "N: Can't select versions from package 'x-terminal-emulator' as it is purely virtual\n";
  HintedExecutor fake;
  fake.Answer(ShowCmd("mail-transport-agent x-terminal-emulator"), notices);
  fake.Answer(ResolveCmd("mail-transport-agent"), "exim4-daemon-light 4.96-15 (= )\n");
  fake.Answer(ResolveCmd("x-terminal-emulator"), "xterm 379-1\n");
  fake.Answer(ShowCmd("exim4-daemon-light xterm"),
              "Package: exim4-daemon-light\nVersion: 4.96-15\n\nPackage: xterm\nVersion: 379-1\n");
  Expected<AptPackages> got = GetAptPackages(fake, {"mail-transport-agent", "x-terminal-emulator"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Serialize(), "exim4-daemon-light=4.96-15 xterm=379-1");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{
                            ShowCmd("mail-transport-agent x-terminal-emulator"),
                            "prefetch " + ResolveCmd("mail-transport-agent"),
                            "prefetch " + ResolveCmd("x-terminal-emulator"),
                            ResolveCmd("mail-transport-agent"),
                            ResolveCmd("x-terminal-emulator"),
                            "drop",
                            ShowCmd("exim4-daemon-light xterm"),
                        }));
  EXPECT_EQ(CmdLine(ResolverCommand("a b").name, ResolverCommand("a b").args), ResolveCmd("'a b'"));
}

// A single resolver is run as it is asked for: there is nothing to overlap.
TEST(Prefetch, OneResolverIsNotHinted) {
  HintedExecutor fake;
  fake.Answer(ShowCmd("awk"), "N: Can't select versions from package 'awk' as it is purely virtual\n");
  fake.Answer(ResolveCmd("awk"), "mawk 1.3.4\n");
  fake.Answer(ShowCmd("mawk"), "Package: mawk\nVersion: 1.3.4\n");
  Expected<AptPackages> got = GetAptPackages(fake, {"awk"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(fake.calls, (std::vector<std::string>{ShowCmd("awk"), ResolveCmd("awk"), "drop", ShowCmd("mawk")}));
}

}  // namespace
}  // namespace brimlet
