/*
 * Runs real programs and checks the record or error text that comes back, then checks the pieces
 * behind a run one at a time: wait statuses, the PATH search, collecting output and the choice
 * between two errors. A finished child gives a record even when its exit status is not zero; an
 * error is left for a run that could not start, was ended by a signal or could not be read. The
 * environment, working directory, signal settings and descriptors belong to the whole process, so
 * a test that changes them puts them back before it ends. The scripted reader near the end keeps
 * its state in two globals, which have to be set afresh before each use.
 */
#include "process.h"
#include "test_support.h"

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

// POSIX leaves it to the program to declare this; the last test walks it to work out what a child
// should see.
extern char** environ;

namespace brimlet {
namespace {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before Set runs, because setenv may overwrite or free the text
    // getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // A variable that was unset before has no old value, so Set removes it again rather than leaving
  // it empty. Several of these in one scope undo themselves in reverse order.
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// Moves the whole process into a directory for one scope. Declare it after the TempDir it enters,
// so that the old directory is back before the TempDir is destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A fixed search path, so that sh, cat and the like are found the same way whatever PATH the tests
// were started with.
const char* const kSystemPath = "/usr/bin:/bin";

// One row of the table below: the script's body, the arguments it gets and the expected outcome.
// With want_err set, the record fields are not compared.
struct ScriptCase {
  const char* label;
  const char* body;
  std::vector<std::string> arg;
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
  // The scripts' directory comes first so that they are found by bare name; the system directories
  // stay so that the scripts can still call other tools.
  ScopedEnv path("PATH", dir.path() + ":" + kSystemPath);
  for (size_t i = 0; i < cases.size(); ++i) {
    const ScriptCase& c = cases[i];
    SCOPED_TRACE(c.label);
    // Each case gets a file of its own, prog0, prog1 and so on, so no script replaces an earlier
    // one.
    std::string name = "prog" + std::to_string(i);
    dir.Script(name, c.body);
    RunResult r = brimlet::Run(name, c.arg);
    EXPECT_EQ(r.err, c.want_err);
    if (!c.want_err) {
      EXPECT_EQ(r.execution.CombinedOut, c.want_out);
      EXPECT_EQ(r.execution.Cmd, CmdLine(name, c.arg));
      EXPECT_EQ(r.execution.ExitCode, c.want_exit);
    }
  }
}

TEST(Run, CmdIsNameAndArgumentsAsGiven) {
  ScopedEnv path("PATH", kSystemPath);
  RunResult bare = brimlet::Run("true", {});
  ASSERT_EQ(bare.err, std::nullopt);
  // The command line is the name, a space and the joined arguments, so the space stays even with
  // no arguments.
  EXPECT_EQ(bare.execution.Cmd, "true ");

  RunResult shell = brimlet::Run("bash", {"-c", "printf '%s|' \"$0\" \"$1\"", "x y", "z"});
  ASSERT_EQ(shell.err, std::nullopt);
  // Nothing is quoted in Cmd: the single argument "x y" looks like two here, while the output
  // below shows that the child received it whole.
  EXPECT_EQ(shell.execution.Cmd, "bash -c printf '%s|' \"$0\" \"$1\" x y z");
  EXPECT_EQ(shell.execution.CombinedOut, "x y|z|");
}

TEST(Run, ArgumentZeroIsTheNameNotThePathFound) {
  ScopedEnv path("PATH", kSystemPath);
  RunResult r = brimlet::Run("cat", {"/proc/self/cmdline"});
  ASSERT_EQ(r.err, std::nullopt);
  // The length is given because the text holds NUL bytes: "cat" and its NUL make 4, the
  // 18-character path and its NUL make 19, together 23. Without it the string would end after
  // "cat".
  EXPECT_EQ(r.execution.CombinedOut, std::string("cat\0/proc/self/cmdline\0", 23));
}

TEST(Run, StandardDescriptors) {
  // Give this program a standard input with data, which the child must not see.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "data\n", 5), 5);
  // Kept so that descriptor 0 can be put back once both children have run.
  int saved_stdin = dup(0);
  dup2(p[0], 0);
  ScopedEnv path("PATH", kSystemPath);
  RunResult r = brimlet::Run("readlink", {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"});
  RunResult reader = brimlet::Run("sh", {"-c", "if IFS= read -r l; then echo got; else echo eof; fi"});
  // Everything is restored before the first check on the results, since a failing ASSERT leaves
  // the test at once and would leave the pipe as standard input for later tests.
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(p[0]);
  close(p[1]);
  ASSERT_EQ(reader.err, std::nullopt);
  EXPECT_EQ(reader.execution.CombinedOut, "eof\n");
  ASSERT_EQ(r.err, std::nullopt);
  const std::string& out = r.execution.CombinedOut;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // pipe's number differs from run to run.
  ASSERT_EQ(out.rfind("/dev/null\npipe:[", 0), 0u) << out;
  // Standard output and standard error are the same pipe.
  std::string second = out.substr(out.find('\n') + 1);
  size_t nl = second.find('\n');
  // What remains is two lines, each naming a pipe by its number. Comparing the first with all that
  // follows it also shows that nothing else was printed.
  EXPECT_EQ(second.substr(0, nl + 1), second.substr(nl + 1)) << out;
}

TEST(Run, NoOtherDescriptorIsInherited) {
  // A descriptor this program holds without close-on-exec, as if inherited.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 57 would show up in the listing if the
  // child were not kept from inheriting it.
  ASSERT_EQ(dup2(fd, 57), 57);
  ScopedEnv path("PATH", kSystemPath);
  RunResult r = brimlet::Run("ls", {"/proc/self/fd"});
  close(57);
  close(fd);
  ASSERT_EQ(r.err, std::nullopt);
  // ls itself holds 3 while it lists the directory.
  EXPECT_EQ(r.execution.CombinedOut, "0\n1\n2\n3\n");
}

// The mask of a "SigXxx:" line of /proc/self/status text.
uint64_t statusMask(const std::string& status, const std::string& key) {
  size_t at = status.find(key + ":\t");
  // A missing line gives all bits set, so a check for an empty mask fails instead of passing by
  // accident.
  if (at == std::string::npos) return ~uint64_t{0};
  // Skips the key, the colon and the tab, then reads 16 hexadecimal digits, one bit for each of 64
  // signals.
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

// Signal n sits at bit n - 1: signal 1 is 0x1 and signal 13 is 0x1000.
uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(Run, ChildStartsWithDefaultSignals) {
  // Ignored signals and the blocked mask pass through exec, unlike handlers, so the child has them
  // too unless the run resets them. The test sets up both kinds, with ordinary and real-time
  // signals.
  struct sigaction ignore {}, old_pipe {}, old_hup {}, old_rt {};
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
  RunResult status = brimlet::Run("cat", {"/proc/self/status"});
  // With SIGPIPE ignored, yes would report a write error once head is gone.
  RunResult pipeline = brimlet::Run("sh", {"-c", "yes | head -n 1"});

  // Put back ahead of the checks, because an early return would leave the rest of the tests with
  // these signals blocked or ignored.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(rt, &old_rt, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_EQ(status.err, std::nullopt);
  EXPECT_EQ(statusMask(status.execution.CombinedOut, "SigBlk"), 0u);
  // The C library's spawn leaves its own two internal signals (32 and 33)
  // ignored; every other signal must be back at its default.
  EXPECT_EQ(statusMask(status.execution.CombinedOut, "SigIgn") & ~(bit(32) | bit(33)), 0u);
  ASSERT_EQ(pipeline.err, std::nullopt);
  EXPECT_EQ(pipeline.execution.CombinedOut, "y\n");
}

TEST(Run, WaitsForEndOfFileHeldByADescendant) {
  TempDir dir;
  // The shell exits at once, but its background part still holds the pipe's writing end. A run
  // that stopped at the shell's exit would return only "early ".
  std::string prog = dir.Script("prog", "(sleep 1; printf late) & printf 'early '");
  ScopedEnv path("PATH", kSystemPath);
  auto start = std::chrono::steady_clock::now();
  RunResult r = brimlet::Run(prog, {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.execution.CombinedOut, "early late");
  // A little under the one second slept, to leave room for timer differences.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
}

TEST(Run, CoreDumpIsReported) {
  // Only where a core lands as a plain file in the child's directory.
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  // A leading bar hands the core to a program and a slash puts it in some other directory; in both
  // cases the outcome depends on the machine, so the test is skipped.
  if (pattern.empty() || pattern.find_first_of("|/") != std::string::npos) {
    GTEST_SKIP() << "core_pattern " << pattern;
  }
  TempDir dir;
  std::string prog = dir.Script("prog", "ulimit -c unlimited 2>/dev/null || exit 42\ncd \"$(dirname \"$0\")\"\nkill -SEGV $$");
  ScopedEnv path("PATH", kSystemPath);
  RunResult r = brimlet::Run(prog, {});
  if (r.err == "exit status 42") GTEST_SKIP() << "core size limit cannot be raised";
  EXPECT_EQ(r.err, "signal: segmentation fault (core dumped)");
}

// Feeds raw wait statuses as Linux lays them out: the low seven bits hold the signal, 0x80 marks a
// core dump and the next byte holds the exit code. So 3 << 8 is exit status 3, and 11 | 0x80 is
// signal 11 with a core. Signals without a name of their own, such as 32, are given by number.
TEST(WaitStatusError, Texts) {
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
    EXPECT_EQ(WaitStatusError(c.status), c.want) << c.status;
  }
}

TEST(Run, StartFailures) {
  TempDir dir;
  std::string plain = dir.Write("plain", "#!/bin/sh\necho hi\n", 0644);
  // Executable but without an interpreter line, so the kernel refuses it; the run reports that and
  // does not fall back on a shell.
  std::string junk = dir.Write("fmt/junk", "just some text\n", 0755);
  std::string folder = dir.Mkdir("folder");
  std::string prog = dir.Script("bin/prog", "echo hi");
  // The doubled slash is there to show that the path in the message is cleaned: "fmt//" and "junk"
  // become "fmt/junk".
  ScopedEnv path("PATH", dir.path() + "/fmt//:" + kSystemPath);
  // The last two rows fail on their arguments alone. Linux limits a single argument to 128 KiB
  // with 4 KiB pages, which 200000 bytes exceed, and an argument with a NUL inside cannot be
  // passed as a C string.
  const struct {
    std::string name;
    std::vector<std::string> arg;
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
    RunResult r = brimlet::Run(c.name, c.arg);
    EXPECT_EQ(r.err, c.want) << c.name;
  }
}

TEST(Run, LookUpFailureIsTheRunsError) {
  TempDir dir;
  dir.Script("prog", "echo hi");
  ScopedCwd cwd(dir.path());
  {
    // The program is there and can be executed, yet a match through a relative PATH entry is
    // refused.
    ScopedEnv path("PATH", ".");
    EXPECT_EQ(brimlet::Run("prog", {}).err, "exec: \"prog\": cannot run executable found relative to current directory");
  }
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(brimlet::Run("prog", {}).err, "exec: \"prog\": executable file not found in $PATH");
}

TEST(LookPath, SearchesPath) {
  TempDir dir;
  const std::string& t = dir.path();
  dir.Script("bin/prog", "");
  dir.Script("bin2/prog", "");
  dir.Mkdir("dirs/prog");
  dir.Write("plain/prog", "#!/bin/sh\n", 0644);
  dir.Script("prog", "");
  dir.Script("sub/prog", "");
  // Relative entries such as "." and "sub" are looked up from here, where both prog and sub/prog
  // exist.
  ScopedCwd cwd(t);

  const std::string not_found = "exec: \"prog\": executable file not found in $PATH";
  const std::string relative = "exec: \"prog\": cannot run executable found relative to current directory";
  // Directories and files without execute permission are passed over and the search goes on. An
  // empty entry, as in ":", means the current directory, but a PATH that is empty as a whole finds
  // nothing. The first match decides: ".:" followed by the bin directory is an error although
  // bin/prog would do, while the reverse order succeeds.
  const struct {
    std::optional<std::string> path_env;
    std::string want_path;
    std::optional<std::string> want_err;
  } cases[] = {
      {t + "/bin", t + "/bin/prog", std::nullopt},
      {t + "/bin/", t + "/bin/prog", std::nullopt},
      {t + "//bin/./", t + "/bin/prog", std::nullopt},
      {t + "/sub/../bin", t + "/bin/prog", std::nullopt},
      {t + "/bin:" + t + "/bin2", t + "/bin/prog", std::nullopt},
      {t + "/none:" + t + "/bin2", t + "/bin2/prog", std::nullopt},
      {t + "/dirs:" + t + "/bin2", t + "/bin2/prog", std::nullopt},
      {t + "/plain:" + t + "/bin2", t + "/bin2/prog", std::nullopt},
      {t + "/bin:.", t + "/bin/prog", std::nullopt},
      {t + "/dirs", "", not_found},
      {t + "/plain", "", not_found},
      {"", "", not_found},
      {std::nullopt, "", not_found},
      {".", "prog", relative},
      {":", "prog", relative},
      {t + "/dirs:", "prog", relative},
      {"sub", "sub/prog", relative},
      {"./sub/", "sub/prog", relative},
      {".:" + t + "/bin", "prog", relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_env.value_or("(unset)"));
    ScopedEnv path("PATH", c.path_env);
    LookPathResult r = LookPath("prog");
    EXPECT_EQ(r.err, c.want_err);
    // A relative match comes back with both an error and the path found, so the path is compared
    // there too; for a name not found it is left unchecked.
    if (!c.want_err || *c.want_err == relative) {
      EXPECT_EQ(r.path, c.want_path);
    }
  }
}

// With a slash in the name PATH plays no part, and neither existence nor form is looked at: the
// missing file gives no error here and "/x//y" keeps its double slash. A missing file shows up
// only when the program is started.
TEST(LookPath, NameWithSlashIsTakenAsItIs) {
  ScopedEnv path("PATH", std::nullopt);
  for (const char* name : {"no/such/prog", "./prog", "/x//y"}) {
    LookPathResult r = LookPath(name);
    EXPECT_EQ(r.err, std::nullopt) << name;
    EXPECT_EQ(r.path, name);
  }
}

TEST(LookPath, NameIsQuotedInErrors) {
  ScopedEnv path("PATH", "/nonexistent");
  // The quote, the backslash and the newline are each escaped, so the message stays on one line.
  EXPECT_EQ(LookPath("a\"b\\c\n").err, "exec: \"a\\\"b\\\\c\\n\": executable file not found in $PATH");
}

TEST(Run, HugeOutputIsCollectedWhole) {
  constexpr size_t kSize = 300'000'000;
  ScopedEnv path("PATH", kSystemPath);
  // ru_maxrss is the process's highest resident size so far, in KiB on Linux, so the growth
  // between the two readings bounds what the run added to that peak.
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  RunResult r = brimlet::Run("head", {"-c", std::to_string(kSize), "/dev/zero"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(r.err, std::nullopt);
  const std::string& out = r.execution.CombinedOut;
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

// For the executor too, a program that ran and returned 3 counts as a result; a caller has to look
// at ExitCode to notice it.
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

// No child ever ran, so there is no record to hand back and the run's error text becomes the
// failure's message.
TEST(BinExecutor, RunThatCannotStartIsAFailure) {
  TempDir dir;
  ScopedEnv path("PATH", kSystemPath);
  BinExecutor executor;
  Expected<ExecutionPtr> ran = executor.Exec(dir.path() + "/none", {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message, "fork/exec " + dir.path() + "/none: no such file or directory");
  EXPECT_FALSE(ran.error().line) << "an error text, reported without a newline";
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// A reader that hands out its script of results in turn: a byte count to
// read for real, or a negative error number to fail with.
std::vector<int> readScript;
// Index of the next step. Set it to 0 together with a new script, or the reader starts partway
// through or past the end of it.
size_t readStep = 0;
ssize_t scriptedRead(int fd, void* buf, size_t count) {
  // Once the script is used up, reads are ordinary ones, so a collection can still reach the real
  // end of file.
  if (readStep >= readScript.size()) return read(fd, buf, count);
  const int step = readScript[readStep++];
  // Fails the way read does, with -1 and errno set, and takes nothing from the descriptor, so a
  // retry finds the same bytes.
  if (step < 0) {
    errno = -step;
    return -1;
  }
  // The smaller of the two counts keeps a large step from writing past the caller's buffer.
  return read(fd, buf, std::min(count, static_cast<size_t>(step)));
}

TEST(CollectOutput, StopsAtTheFirstErrorKeepingWhatWasRead) {
  // In the second row the first read is interrupted, the next gives "ab", another is interrupted,
  // and the script then being over, "cdef" follows. In the third, "abc" is read and kept, and the
  // error ends the collection with "def" still in the pipe.
  const struct {
    const char* label;
    std::vector<int> script;
    std::string want_out;
    int want_err;
  } cases[] = {
      {"to end of file", {}, "abcdef", 0},
      {"interrupted reads are retried", {-EINTR, 2, -EINTR}, "abcdef", 0},
      {"out of memory", {3, -ENOMEM}, "abc", ENOMEM},
      {"an I/O error at once", {-EIO}, "", EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
    // With the writing end closed and six bytes waiting, the reader meets end of file after them;
    // left open, the last read would block forever.
    close(fds[1]);
    readScript = c.script;
    readStep = 0;
    Collected got = CollectOutput(fds[0], scriptedRead);
    close(fds[0]);
    EXPECT_EQ(got.out, c.want_out);
    EXPECT_EQ(got.err, c.want_err);
  }
}

TEST(OutcomeError, ACollectingErrorComesBeforeHowTheChildEnded) {
  // The statuses are raw: a bare SIGPIPE means killed by that signal, and 100 << 8 means exit
  // status 100. WaitStatusError has a text for an exit status, but here it gives no error, as the
  // last row shows.
  const struct {
    int read_err;
    int status;
    std::optional<std::string> want;
  } cases[] = {
      {ENOMEM, SIGPIPE, "read output: cannot allocate memory"},
      {EIO, 0, "read output: input/output error"},
      {ENOMEM, 100 << 8, "read output: cannot allocate memory"},
      {0, SIGPIPE, "signal: broken pipe"},
      {0, 0, std::nullopt},
      {0, 100 << 8, std::nullopt},  // an exit status is the record's, not an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(OutcomeError(c.read_err, c.status), c.want);
  }
}

// A child still writing when the collecting fails dies of the closed pipe;
// the run reports the failure to read, not the child's broken pipe.
TEST(Run, ReadErrorIsReportedAheadOfTheChildsEnd) {
  ScopedEnv path("PATH", kSystemPath);
  // One read of up to 4096 bytes, then a failure while the child is still writing. As yes never
  // stops by itself, a run that waited for it with the reading end still open would hang once the
  // pipe was full.
  readScript = {4096, -ENOMEM};
  readStep = 0;
  RunResult r = brimlet::Run("yes", {}, scriptedRead);
  EXPECT_EQ(r.err, "read output: cannot allocate memory");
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
  // Walked only after the variables above are set, since setenv may move the array and the
  // expected text has to include them. LC_MESSAGES is kept because LC_ALL overrides it anyway.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=")) continue;
    // env -0 ends each entry with a NUL instead of a newline, so the expected text is built the
    // same way.
    want.append(entry).push_back('\0');
  }
  // The child's LC_ALL is expected after all the other entries, not in the place the old one had.
  want += "LC_ALL=C";
  want.push_back('\0');
  RunResult r = brimlet::Run("env", {"-0"});
  ASSERT_EQ(r.err, std::nullopt);
  EXPECT_EQ(r.execution.CombinedOut, want);
  // The changed environment leaves no trace in the recorded command line.
  EXPECT_EQ(r.execution.Cmd, "env -0");
}

}  // namespace
}  // namespace brimlet
