// Running a program: its record or error, the descriptors and environment
// it starts with, and the collecting of its output.
#include "process.h"
#include "shared_testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>
#include <thread>

#include "apt.h"
#include "fake_executor_testutil.h"
#include "json_write_internal.h"
#include "log.h"
#include "process_testutil.h"
#include "resolve.h"

extern char** environ;

namespace brimlet {
namespace {

using namespace testenv;

struct ScriptCase {
  const char* label;
  const char* body;
  std::vector<std::string> args;
  std::string want_out;                 // checked when the run gives a record
  std::optional<std::string> want_err;  // the run's error text
  int64_t want_exit = 0;                // the record's exit code
};

TEST(Run, FakeProgramOutcomes) {
  const std::vector<ScriptCase> cases = {
      // A non-zero exit status is a record, its output kept for the report.
      {"exit status", "echo oops; exit 3", {}, "oops\n", std::nullopt, 3},
      {"exit status 1", "exit 1", {}, "", std::nullopt, 1},
      {"exit status 255", "printf 'E: x' >&2; exit 255", {}, "E: x", std::nullopt, 255},
      {"killed", "kill -9 $$", {}, "", "signal: killed"},
      {"terminated", "kill -TERM $$", {}, "", "signal: terminated"},
      {"interleaved", "printf a; printf b >&2; printf c; printf d >&2", {}, "abcd", std::nullopt},
      {"no final newline", "printf 'x\\ny'", {}, "x\ny", std::nullopt},
      {"empty output", "exit 0", {}, "", std::nullopt},
      {"stdin at end of file", "if IFS= read -r l; then echo got; else echo eof; fi", {}, "eof\n", std::nullopt},
      {"arguments one for one",
       "printf '[%s]\\n' \"$@\"",
       {"a b", "", "  c  ", "*", "$HOME", "'q'"},
       "[a b]\n[]\n[  c  ]\n[*]\n[$HOME]\n['q']\n",
       std::nullopt},
  };
  TempDir dir;
  ScopedEnv path("PATH", dir.path() + ":" + kSystemPath);
  for (size_t i = 0; i < cases.size(); ++i) {
    const ScriptCase& c = cases[i];
    SCOPED_TRACE(c.label);
    std::string name = "prog" + std::to_string(i);
    dir.Script(name, c.body);
    Expected<Execution> r = brimlet::Run(name, c.args);
    EXPECT_EQ(ErrorText(r), c.want_err);
    if (!c.want_err && r) {
      EXPECT_EQ(r->CombinedOut, c.want_out);
      EXPECT_EQ(r->Cmd, CmdLine(name, c.args));
      EXPECT_EQ(r->ExitCode, c.want_exit);
    }
  }
}

TEST(Run, CmdIsNameAndArgumentsAsGiven) {
  ScopedEnv path("PATH", kSystemPath);
  Expected<Execution> bare = brimlet::Run("true", {});
  ASSERT_EQ(ErrorText(bare), std::nullopt);
  EXPECT_EQ(bare->Cmd, "true ");

  Expected<Execution> shell = brimlet::Run("bash", {"-c", "printf '%s|' \"$0\" \"$1\"", "x y", "z"});
  ASSERT_EQ(ErrorText(shell), std::nullopt);
  EXPECT_EQ(shell->Cmd, "bash -c printf '%s|' \"$0\" \"$1\" x y z");
  EXPECT_EQ(shell->CombinedOut, "x y|z|");
}

TEST(Run, ArgumentZeroIsTheNameNotThePathFound) {
  ScopedEnv path("PATH", kSystemPath);
  Expected<Execution> r = brimlet::Run("cat", {"/proc/self/cmdline"});
  ASSERT_EQ(ErrorText(r), std::nullopt);
  EXPECT_EQ(r->CombinedOut, std::string("cat\0/proc/self/cmdline\0", 23));
}

TEST(Run, StandardDescriptors) {
  // Give this program a standard input with data, which the child must not see.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "data\n", 5), 5);
  int saved_stdin = dup(0);
  dup2(p[0], 0);
  ScopedEnv path("PATH", kSystemPath);
  Expected<Execution> r = brimlet::Run("readlink", {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"});
  Expected<Execution> reader = brimlet::Run("sh", {"-c", "if IFS= read -r l; then echo got; else echo eof; fi"});
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(p[0]);
  close(p[1]);
  ASSERT_EQ(ErrorText(reader), std::nullopt);
  EXPECT_EQ(reader->CombinedOut, "eof\n");
  ASSERT_EQ(ErrorText(r), std::nullopt);
  const std::string& out = r->CombinedOut;
  ASSERT_EQ(out.rfind("/dev/null\npipe:[", 0), 0u) << out;
  // Standard output and standard error are the same pipe.
  std::string second = out.substr(out.find('\n') + 1);
  size_t nl = second.find('\n');
  EXPECT_EQ(second.substr(0, nl + 1), second.substr(nl + 1)) << out;
}

TEST(Run, NoOtherDescriptorIsInherited) {
  // A descriptor this program holds without close-on-exec, as if inherited.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 57), 57);
  ScopedEnv path("PATH", kSystemPath);
  Expected<Execution> r = brimlet::Run("ls", {"/proc/self/fd"});
  close(57);
  close(fd);
  ASSERT_EQ(ErrorText(r), std::nullopt);
  // ls itself holds 3 while it lists the directory.
  EXPECT_EQ(r->CombinedOut, "0\n1\n2\n3\n");
}
TEST(Run, StartFailures) {
  TempDir dir;
  std::string plain = dir.Write("plain", "#!/bin/sh\necho hi\n", 0644);
  std::string junk = dir.Write("fmt/junk", "just some text\n", 0755);
  std::string folder = dir.Mkdir("folder");
  std::string prog = dir.Script("bin/prog", "echo hi");
  ScopedEnv path("PATH", dir.path() + "/fmt//:" + kSystemPath);
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {dir.path() + "/missing", {}, "fork/exec " + dir.path() + "/missing: no such file or directory"},
      {plain, {}, "fork/exec " + plain + ": permission denied"},
      {folder, {}, "fork/exec " + folder + ": permission denied"},
      {junk, {}, "fork/exec " + junk + ": exec format error"},
      // Found through PATH: the message names the path found, in clean form.
      {"junk", {}, "fork/exec " + junk + ": exec format error"},
      {prog, {std::string(200000, 'a')}, "fork/exec " + prog + ": argument list too long"},
      {prog, {std::string("a\0b", 3)}, "fork/exec " + prog + ": invalid argument"},
  };
  for (const auto& c : cases) {
    Expected<Execution> r = brimlet::Run(c.name, c.args);
    EXPECT_EQ(ErrorText(r), c.want) << c.name;
  }
}

TEST(Run, HugeOutputIsCollectedWhole) {
  constexpr size_t kSize = 300'000'000;
  ScopedEnv path("PATH", kSystemPath);
  struct rusage before {
  }, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  Expected<Execution> r = brimlet::Run("head", {"-c", std::to_string(kSize), "/dev/zero"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(ErrorText(r), std::nullopt);
  const std::string& out = r->CombinedOut;
  ASSERT_EQ(out.size(), kSize);
  EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
  // About one copy of the output resident at the peak, not several.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, static_cast<long>(kSize * 3 / 2 / 1024));
  // A generous bound that only a quadratic collection would miss.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST(BinExecutor, ReturnsTheRecordOfASuccessfulRun) {
  ScopedEnv path("PATH", kSystemPath);
  BinExecutor executor;
  Expected<ExecutionPtr> ran = executor.Exec("printf", {"%s-%s", "a b", "c"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  const ExecutionPtr& e = *ran;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (Execution{"printf %s-%s a b c", "a b-c", 0}));
}

TEST(BinExecutor, ReturnsTheRecordOfANonZeroExitStatus) {
  TempDir dir;
  std::string prog = dir.Script("prog", "echo noise; exit 3");
  ScopedEnv path("PATH", kSystemPath);
  BinExecutor executor;
  Expected<ExecutionPtr> ran = executor.Exec(prog, {"a"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  const ExecutionPtr& e = *ran;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (Execution{prog + " a", "noise\n", 3}));
}

TEST(BinExecutor, RunThatCannotStartIsAFailure) {
  TempDir dir;
  ScopedEnv path("PATH", kSystemPath);
  BinExecutor executor;
  Expected<ExecutionPtr> ran = executor.Exec(dir.path() + "/none", {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message, "fork/exec " + dir.path() + "/none: no such file or directory");
  EXPECT_FALSE(ran.error().line) << "an error text, reported without a newline";
}

// A reader that hands out its script of results in turn: a byte count to
// read for real, or a negative error number to fail with.
std::vector<int> readScript;
size_t readStep = 0;
ssize_t scriptedRead(int fd, void* buf, size_t count) {
  if (readStep >= readScript.size()) return read(fd, buf, count);
  const int step = readScript[readStep++];
  if (step < 0) {
    errno = -step;
    return -1;
  }
  return read(fd, buf, std::min(count, static_cast<size_t>(step)));
}

TEST(CollectOutput, StopsAtTheFirstError) {
  const struct {
    const char* label;
    std::vector<int> script;
    std::optional<std::string> want_err;  // none: the output, whole
  } cases[] = {
      {"to end of file", {}, std::nullopt},
      {"interrupted reads are retried", {-EINTR, 2, -EINTR}, std::nullopt},
      {"out of memory", {3, -ENOMEM}, "read output: cannot allocate memory"},
      {"an I/O error at once", {-EIO}, "read output: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
    close(fds[1]);
    readScript = c.script;
    readStep = 0;
    Expected<std::string> got = CollectOutput(fds[0], scriptedRead);
    close(fds[0]);
    EXPECT_EQ(ErrorText(got), c.want_err);
    if (got) {
      EXPECT_EQ(*got, "abcdef");
    }
  }
}

TEST(RunOutcome, ACollectingErrorComesFirstThenTheWaitThenHowTheChildEnded) {
  const Failure unread{"read output: cannot allocate memory", false};
  const Expected<int> waitFailed = Fail("wait: no child processes");
  const struct {
    const char* label;
    const Failure* unread;
    Expected<int> waited;
    int received;
    Expected<int> want;
  } cases[] = {
      {"unread, ended by a signal", &unread, SIGPIPE, 0, Unexpected(unread)},
      {"unread, wait failed", &unread, waitFailed, 0, Unexpected(unread)},
      {"unread, exit status", &unread, 100 << 8, 0, Unexpected(unread)},
      {"wait failed", nullptr, waitFailed, SIGTERM, waitFailed},
      {"ended by a signal", nullptr, SIGPIPE, SIGTERM, Fail("signal: broken pipe")},
      {"a signal passed on", nullptr, 0, SIGTERM, Fail("interrupted by signal: terminated")},
      {"exit status 0", nullptr, 0, 0, 0},
      // An exit status is the record's, not an error.
      {"exit status 100", nullptr, 100 << 8, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Expected<int> got = RunOutcome(c.unread, c.waited, c.received);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
    }
  }
}

// A child still writing when the collecting fails dies of the closed pipe;
// the run reports the failure to read, not the child's broken pipe.
TEST(Run, ReadErrorIsReportedAheadOfTheChildsEnd) {
  ScopedEnv path("PATH", kSystemPath);
  readScript = {4096, -ENOMEM};
  readStep = 0;
  Expected<Execution> r = brimlet::Run("yes", {}, {}, scriptedRead);
  EXPECT_EQ(ErrorText(r), "read output: cannot allocate memory");
}

// Every child runs in the C locale and without LANGUAGE; the rest of the
// environment reaches it unchanged and in order.
TEST(Run, ChildEnvironmentIsTheProgramsInTheCLocale) {
  ScopedEnv path("PATH", kSystemPath);
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  ScopedEnv language("LANGUAGE", "de:fr");
  ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
  ScopedEnv other("BRIMLET_TEST_VALUE", "a b=c");
  std::string want;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=")) continue;
    want.append(entry).push_back('\0');
  }
  want += "LC_ALL=C";
  want.push_back('\0');
  Expected<Execution> r = brimlet::Run("env", {"-0"});
  ASSERT_EQ(ErrorText(r), std::nullopt);
  EXPECT_EQ(r->CombinedOut, want);
  EXPECT_EQ(r->Cmd, "env -0");
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// In its own turn, a command that lacks descriptors fails with a report line
// that names it.
TEST(Run, NoDescriptorsLeftIsAReportNamingTheCommand) {
  ScopedEnv path("PATH", kSystemPath);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int next = dup(0);  // the lowest free number: the limit leaves none
  ASSERT_GE(next, 0);
  close(next);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Expected<Execution> r = brimlet::Run("printf", {"a b"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Error encountered starting printf a b\npipe: too many open files");
  EXPECT_TRUE(r.error().line);
}

}  // namespace
}  // namespace brimlet

// Commands run side by side ahead of their turn: each answered in the order
// asked for, at most so many at once, none held up by another's full pipe,
// and none left running once the rest is no longer wanted.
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

// A batch runs side by side, each child with its own APT_CONFIG (none: the
// program's own), answered and recorded in the order given; the children
// after it get the executor's configuration again.
TEST(ExecEach, SideBySideEachWithItsConfigurationInTheOrderGiven) {
  ScopedEnv path("PATH", kSystemPath);
  ScopedEnv own("APT_CONFIG", "/own.conf");
  TempDir dir;
  const std::string log = dir / "debug.log";
  std::vector<ConfiguredCommand> batch;
  const char* configs[] = {"/a.conf", "/b.conf", ""};
  for (int i = 0; i < 3; ++i) {
    // The first sleeps longest; each leaves its end in a shared file.
    batch.push_back({configs[i], Sh("sleep 0." + std::to_string(3 - i) + "; echo " + std::to_string(i) + " >> " +
                                    dir.path() + "/ends; echo \"$APT_CONFIG\"")});
  }
  const Command after = Sh("echo \"$APT_CONFIG\"");
  const char* want[] = {"/a.conf\n", "/b.conf\n", "/own.conf\n"};
  ASSERT_TRUE(OpenLog(log, true));
  {
    BinExecutor executor(4);
    executor.UseAptConfig("/x.conf");
    std::vector<Expected<ExecutionPtr>> answers = executor.ExecEach(batch);
    ASSERT_EQ(answers.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(answers[i].has_value()) << answers[i].error().message;
      EXPECT_EQ((*answers[i])->CombinedOut, want[i]);
    }
    Expected<ExecutionPtr> later = executor.Exec(after.name, after.args);
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_EQ((*later)->CombinedOut, "/x.conf\n");
  }
  CloseLog();
  EXPECT_EQ(ReadAll(dir / "ends"), "2\n1\n0\n") << "they ran side by side";
  const std::string text = ReadAll(log);
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t found = text.find(DebugRecord(Execution{CmdLine("sh", batch[i].command.args), want[i], 0}), at);
    ASSERT_NE(found, std::string::npos) << "record " << i << " out of order:\n" << text;
    at = found;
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
