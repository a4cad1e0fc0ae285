// A signal sent to the program at any stage of a run before its line, with
// no child running or several: the run still ends with its report.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"
#include "signals_testutil.h"

namespace {

using namespace sigtest;

// A signal is never lost: whenever it comes before the line is written,
// before any child, between children, while the resolvers run side by side
// or after the last one, the run ends with the report and status 1.
TEST(Signals, ASignalBeforeTheLineEndsTheRunAtEveryStage) {
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper, not the program, would be traced";
  const std::string interrupted = "interrupted by signal: terminated\n";
  const Args two = {"normalized-list", "virt-a", "virt-b"};
  const Args one = {"normalized-list", "virt-b"};
  const struct {
    const char* label;
    Args args;
    // The stage: after so many children reaped, or before any (-1).
    // apt-config is asked whether apt keeps a cache of its own before the
    // apt run that writes the shared one: with two names the first (so
    // apt-config is the first child), with one the second.
    int reaps;
    int after_ms;  // and then at once, or this much later
    std::vector<std::string> want_err;
    bool providers_shown;  // the last command ran
  } cases[] = {
      {"before the first child", two, -1, 0, {interrupted}, false},
      {"after the names' show", two, 2, 0, {interrupted}, false},
      // The second resolver, slower, still runs: it ends by the signal
      // passed on, unless it ended just before.
      {"while the resolvers run side by side", two, 3, 0, {interrupted, "signal: terminated\n"}, false},
      {"as the last resolver side by side is reaped", two, 4, 0, {interrupted}, false},
      // Its 100 MB output is being taken over, with no child running.
      {"after the last resolver side by side", two, 4, 5, {interrupted}, false},
      {"as the last child is reaped", two, 5, 0, {interrupted}, true},
      // The 100 MB of the providers' show are being read.
      {"after the last child, before the line", two, 5, 5, {interrupted}, true},
      {"after the one resolver", one, 3, 5, {interrupted}, false},
      {"after the last child, no resolvers side by side", one, 4, 5, {interrupted}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.Program("apt-cache", R"sh(shift 3
: > @DIR@/ran
case "$1" in
virt-*) for n; do echo "N: Can't select versions from package '$n' as it is purely virtual"; done ;;
*) : > @DIR@/providers-shown; for n; do printf 'Package: %s\nVersion: 1.0\n\n' "$n"; done
   printf 'Description: '; head -c 100000000 /dev/zero | tr '\0' x ;;
esac)sh");
    // The last resolver is the slower, and its answer is followed by 100 MB.
    b.Program("bash", R"sh(set -- $2
printf 'prov-%s 1.0 (= )' "${3#virt-}"
[ $3 = virt-a ] || { sleep 0.3; head -c 100000000 /dev/zero | tr '\0' y; })sh");
    Started p(b, c.args, {}, true);
    ASSERT_TRUE(p.SignalAt(c.reaps, SIGTERM, std::chrono::milliseconds(c.after_ms))) << "the run ended before";
    Result r = p.Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(std::find(c.want_err.begin(), c.want_err.end(), r.err), c.want_err.end()) << r.err;
    EXPECT_TRUE(b.Log().ends_with("DATE " + r.err)) << b.Log();
    EXPECT_EQ(harness::FileExists(b / "providers-shown"), c.providers_shown);
    EXPECT_EQ(harness::FileExists(b / "ran"), c.reaps >= 0) << "no command starts after the signal";
  }
}

// Whether the process catches sig (its SigCgt line in /proc).
bool Catches(pid_t pid, int sig) {
  const std::string status = harness::ReadFile("/proc/" + std::to_string(pid) + "/status");
  return status.find("SigCgt:\t") != std::string::npos && (StatusMask(status, "SigCgt") & Bit(sig)) != 0;
}

// A run blocked where no step comes (a replay file that never ends) keeps
// the first signal for a step that never comes; the second ends it at once.
TEST(Signals, ASecondSignalEndsARunThatCannotReachItsReport) {
  Bench b;
  const std::string fifo = b / "replay.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // holds it open, writes nothing
  ASSERT_GE(writer, 0);
  Started p(b, {"-replayfile", fifo, "normalized-list", "foo"}, {});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Catches(p.pid(), SIGTERM) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  Result r = p.Wait();
  close(writer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "");
}

// Waits until the process is blocked in a system call whose number and
// first arguments as /proc/PID/syscall shows them begin with call, and says
// whether it came to it.
bool BlocksIn(pid_t pid, const std::string& call) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (harness::ReadFile("/proc/" + std::to_string(pid) + "/syscall").starts_with(call)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A signal while the replay file is opened (a FIFO whose writer is late)
// ends the run as at every other moment before the line.
TEST(Signals, ASignalWhileTheReplayFileIsOpenedEndsTheRun) {
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper's own calls would be seen";
  Bench b;
  const std::string fifo = b / "replay.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Started p(b, {"-replayfile", fifo, "normalized-list", "foo"}, {});
  ASSERT_TRUE(BlocksIn(p.pid(), std::to_string(SYS_openat) + " "))
      << "the program did not wait in the replay file's open";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  Result r = p.Wait();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "interrupted by signal: terminated\n");
  EXPECT_EQ(b.Log(), "DATE interrupted by signal: terminated\n");
}

// The second signal ends the program by its default action, but only after
// the end clean-ups: the directory the run made for apt's cache in TMPDIR
// goes too. The run is held where no child runs, writing its report to a
// standard error that nobody reads.
TEST(Signals, ASecondSignalStillRemovesTheRunsDirectory) {
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper's own calls would be seen";
  Bench b;
  // apt keeps no cache file of its own, as in container images: the run makes one.
  b.Program("apt-config", "printf \"D='/'\\nC='var/cache/apt'\\nL='var/log/apt'\\nP=''\\n\"");
  // As apt, the run handed the private configuration writes the cache.
  b.Program("apt-cache", std::string("case $APT_CONFIG in */brimlet-apt.*/apt.conf) echo cache > "
                                     "\"${APT_CONFIG%/*}/pkgcache.bin\" ;; esac\n") +
                             fake::kFooRecord);
  b.Program("apt-get", WritePid("$$", "apt-get") + "exec sleep 30");
  const std::string tmp = b / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  int full[2];
  ASSERT_EQ(pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  while (write(full[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(full[1], F_SETFL, 0), 0);  // the program's writes wait
  const char* const oldTmp = std::getenv("TMPDIR");
  const std::string saved = oldTmp != nullptr ? oldTmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  Started p(b, {"install-list", "foo"}, {}, false, full[1]);
  if (oldTmp != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  close(full[1]);
  const pid_t child = WaitForPid(b, "apt-get");
  ASSERT_FALSE(std::filesystem::is_empty(tmp)) << "no directory was made for the run";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);  // passed on: apt-get ends, the report waits
  EXPECT_TRUE(GoesAway(child));
  ASSERT_TRUE(BlocksIn(p.pid(), std::to_string(SYS_writev) + " 0x2 ")) << "the report was not held";
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  Result r = p.Wait();
  close(full[0]);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the run's directory was left in TMPDIR";
}

}  // namespace
