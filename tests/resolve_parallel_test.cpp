// Purely virtual names resolved side by side: the debug log, the report and
// the line are those of the one-after-the-other order, whichever resolver
// ends first, and no resolver outlives the run.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"

namespace {

using fake::Args;
using fake::Bench;
using harness::Result;

// apt-cache: show gives a record for each concrete name and a purely-virtual
// notice for each name starting with "virt", beside a line without a colon
// (before the notice for odd arguments, after it for even ones); any other
// use is a show of the providers.
const char* const kAptCache = R"sh(shift 3
i=0
for n in "$@"; do
  case "$n" in
    virt*)
      [ $((i % 2)) = 1 ] && echo "stray before $n"
      echo "N: Can't select versions from package '$n' as it is purely virtual"
      [ $((i % 2)) = 0 ] && echo "stray after $n"
      ;;
    *) printf 'Package: %s\nVersion: 1.%s\n' "$n" "$i" ;;
  esac
  echo
  i=$((i + 1))
done
)sh";

// bash -c PIPELINE: the resolver of the name in the pipeline's third word.
// virt-N sleeps (5 - N) tenths of a second, so later names end first, notes
// its end, and names prov-N; virt-fail fails; virt-slow runs until killed.
const char* const kBash = R"sh(set -- $2
name=$3
case "$name" in
  virt-fail) echo "no providers today"; exit 3 ;;
  virt-slow*) echo $$ >> @DIR@/slow-pids; exec sleep 30 ;;
esac
n=${name#virt-}
sleep 0.$((5 - n))
echo "$n" >> @DIR@/ends
echo "prov-$n 2.$n (= )"
)sh";

std::string Resolver(const std::string& name) {
  return "bash -c apt-cache showpkg " + name + " | grep -A 1 \"Reverse Provides\" | tail -1";
}

// The log's entries as the commands they record and the lines they skip,
// in order; other entries as they are.
std::vector<std::string> Entries(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const std::string cmd = " \"Cmd\": \"";
    if (line.starts_with(cmd)) {
      out.push_back("run " + line.substr(cmd.size(), line.size() - cmd.size() - 2));
    } else if (line.starts_with("DATE ") && line != "DATE " + std::string("EXECUTION-OBJ-START")) {
      out.push_back(line.substr(5));
    }
  }
  return out;
}

std::string Unescaped(std::string s) {
  for (size_t p; (p = s.find("\\\"")) != std::string::npos;) s.erase(p, 1);
  return s;
}

// Five virtual names among concrete ones: the resolvers run side by side,
// but the log is the one-after-the-other order's, entry for entry, and a
// replay of it gives the same line.
TEST(ResolveSideBySide, TheLogKeepsTheOneAfterTheOtherOrder) {
  Bench b;
  b.Program("apt-cache", kAptCache);
  b.Program("bash", kBash);
  const Args names = {"alpha", "virt-0", "virt-1", "beta", "virt-2", "virt-3", "virt-4"};
  Args args = {"-debug", "normalized-list"};
  args.insert(args.end(), names.begin(), names.end());
  const Result r = b.Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string line = "alpha=1.0 beta=1.3 prov-0=1.0 prov-1=1.1 prov-2=1.2 prov-3=1.3 prov-4=1.4\n";
  EXPECT_EQ(r.out, line);
  EXPECT_EQ(r.err, "");

  std::vector<std::string> want = {
      "Debug log created at " + b.LogPath(),
      "run apt-cache --quiet=0 --no-all-versions show alpha virt-0 virt-1 beta virt-2 virt-3 virt-4",
      "Skipping invalid line: stray before virt-0",
      "run " + Resolver("virt-0"),
      "run " + Resolver("virt-1"),
      "Skipping invalid line: stray after virt-1",
      "run " + Resolver("virt-2"),
      "Skipping invalid line: stray after virt-2",
      "Skipping invalid line: stray before virt-3",
      "run " + Resolver("virt-3"),
      "run " + Resolver("virt-4"),
      "Skipping invalid line: stray after virt-4",
      "run apt-cache --quiet=0 --no-all-versions show prov-0 prov-1 prov-2 prov-3 prov-4",
  };
  const std::string log = b.Log();
  std::vector<std::string> got = Entries(log);
  for (std::string& e : got) e = Unescaped(e);
  EXPECT_EQ(got, want) << log;
  // Each resolver's record holds its own answer.
  for (int n = 0; n < 5; ++n) {
    EXPECT_NE(log.find("\"CombinedOut\": \"prov-" + std::to_string(n) + " 2." + std::to_string(n) + " (= )\\n\""),
              std::string::npos);
  }
  if (harness::UsableProcessors() >= 2) {
    EXPECT_FALSE(harness::ReadFile(b / "ends").starts_with("0\n")) << "the resolvers ran one after the other";
  }

  // The replay answers in the log's order, so it gives the same line.
  b.dir().Write("replay.log", harness::ReadFile(b.LogPath()));
  Args replay = {"-replayfile", b / "replay.log", "normalized-list"};
  replay.insert(replay.end(), names.begin(), names.end());
  const Result again = b.Run(replay);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, line);
}

// A resolver that fails in the middle is the report, as it would be had
// they run in turn: the earlier ones are logged, nothing after it is, and
// the later resolvers, still running, are ended with the run.
TEST(ResolveSideBySide, AFailureInTheMiddleWinsAndEndsTheRest) {
  Bench b;
  b.Program("apt-cache", kAptCache);
  b.Program("bash", kBash);
  const auto start = std::chrono::steady_clock::now();
  const Result r = b.Run({"-debug", "normalized-list", "virt-0", "virt-fail", "virt-slow-a", "virt-slow-b"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string failure = "Error encountered running " + Resolver("virt-fail") +
                              "\nExited with status code 3; see combined std[out,err] below:\n"
                              "no providers today\n";
  EXPECT_EQ(r.err, failure);
  const std::string log = b.Log();
  std::vector<std::string> got = Entries(log);
  for (std::string& e : got) e = Unescaped(e);
  const std::vector<std::string> want = {
      "Debug log created at " + b.LogPath(),
      "run apt-cache --quiet=0 --no-all-versions show virt-0 virt-fail virt-slow-a virt-slow-b",
      "run " + Resolver("virt-0"),
      "Skipping invalid line: stray after virt-0",
      "Skipping invalid line: stray before virt-fail",
      "run " + Resolver("virt-fail"),
      "Error encountered running " + Resolver("virt-fail"),
  };
  EXPECT_EQ(got, want) << log;

  // The slow resolvers had started (given the processors) and are gone.
  if (harness::FileExists(b / "slow-pids")) {
    const std::string pids = harness::ReadFile(b / "slow-pids");
    for (size_t at = 0; at < pids.size();) {
      const size_t end = pids.find('\n', at);
      const pid_t pid = static_cast<pid_t>(std::stol(pids.substr(at, end - at)));
      at = end + 1;
      EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "resolver " << pid << " outlived the run";
    }
  }
}

}  // namespace

namespace {

// bash -c PIPELINE: names prov-N for virt-N at once.
const char* const kQuickBash = "set -- $2\necho \"prov-${3#virt-} 2.0 (= )\"";

Args VirtualNames(int count) {
  Args names;
  for (int i = 0; i < count; ++i) names.push_back("virt-" + std::to_string(i));
  return names;
}

// Few descriptors are no failure: the pool runs fewer resolvers at once,
// down to one, and the run gives the line it gives without the limit.
TEST(ResolveSideBySide, FewDescriptorsRunFewerAtOnce) {
  Bench b;
  // Written for bash, which can read a script with the few descriptors the
  // program's children inherit the limit of; sh cannot.
  b.dir().Write("bin/apt-cache", std::string("#!/bin/bash\n") + kAptCache, 0755);
  b.dir().Write("bin/bash", std::string("#!/bin/bash\n") + kQuickBash + "\n", 0755);
  Args args = {"normalized-list"};
  const Args names = VirtualNames(30);
  args.insert(args.end(), names.begin(), names.end());
  const Result free = b.Run(args);
  ASSERT_EQ(free.status, 0) << free.err;
  std::string command = "exec ./brimlet";
  for (const std::string& a : args) command += " " + a;
  for (int limit : {7, 8, 9, 10, 12, 16, 20}) {
    SCOPED_TRACE(limit);
    harness::Options opts = b.Options();
    opts.program = "/bin/bash";
    opts.argv0 = "bash";
    // Started as from a shell: no descriptor but the standard three.
    const std::string closeOthers =
        "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done; ";
    const Result r = harness::Run({"-c", closeOthers + "ulimit -n " + std::to_string(limit) + " && " + command}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, free.out);
    EXPECT_EQ(r.err, "");
  }
}

// A copy of the program that anyone may run, in a folder anyone may write
// its log to; its path.
std::string CopyForAnyone(const Bench& b) {
  chmod(b.dir().path().c_str(), 0755);
  std::filesystem::create_directories(b / "run");
  chmod((b / "run").c_str(), 0777);
  std::filesystem::copy_file(harness::Binary(), b / "run/brimlet");
  chmod((b / "run/brimlet").c_str(), 0755);
  return b / "run/brimlet";
}

// Runs the shell command with at most limit processes (ulimit -u, which
// root does not obey) as a user of its own, whom no account names: the limit
// counts every process of the user, so other tests that run as nobody at the
// same time must not count.
Result RunAsNobody(const Bench& b, int limit, const std::string& command) {
  harness::Options opts = b.Options();
  opts.program = "/usr/bin/setpriv";
  opts.argv0 = "setpriv";
  return harness::Run({"--reuid=64999", "--regid=64999", "--clear-groups", "--", "/bin/bash", "-c",
                       "ulimit -u " + std::to_string(limit) + " && " + command},
                      opts);
}

// Few processes are no failure either: the pool starts fewer at once.
TEST(ResolveSideBySide, FewProcessesRunFewerAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user with no other processes";
  Bench b;
  b.dir().Write("bin/apt-cache", std::string("#!/bin/bash\n") + kAptCache, 0755);
  b.dir().Write("bin/bash", std::string("#!/bin/bash\n") + kQuickBash + "\n", 0755);
  std::string command = "exec " + CopyForAnyone(b) + " normalized-list";
  for (const std::string& n : VirtualNames(30)) command += " " + n;
  for (int limit : {4, 8, 20, 40}) {
    SCOPED_TRACE(limit);
    const Result r = RunAsNobody(b, limit, command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("prov-0=1.0 prov-1=1.1 prov-10=1.10 ")) << r.out;
  }
}

// The resolvers' own shell (the machine's bash) short of processes for its
// pipeline says so in its output, which is no provider: the resolvers run
// again one at a time, and the run gives the line it gives without the limit.
TEST(ResolveSideBySide, ShellsShortOfProcessesRunAgainOneAtATime) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user with no other processes";
  if (harness::UsableProcessors() < 2) GTEST_SKIP() << "one processor runs one resolver at a time";
  Bench b;
  b.Program("apt-cache",
            std::string("[ \"$1\" = showpkg ] && { printf 'Package: %s\\nReverse Provides: \\nprov-%s 2.0 (= )\\n' "
                        "\"$2\" \"${2#virt-}\"; exit; }\n") +
                kAptCache);
  Args args = {"normalized-list"};
  const Args names = VirtualNames(20);
  args.insert(args.end(), names.begin(), names.end());
  const Result free = b.Run(args);
  ASSERT_EQ(free.status, 0) << free.err;
  ASSERT_TRUE(free.out.starts_with("prov-0=1.0 prov-1=1.1 prov-10=1.10 ")) << free.out;
  std::string command = "exec " + CopyForAnyone(b);
  for (const std::string& a : args) command += " " + a;
  for (int limit : {10, 20}) {
    SCOPED_TRACE(limit);
    const Result r = RunAsNobody(b, limit, command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, free.out);
  }
}

// Whether a process of that id goes away within a few seconds.
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 300 && (kill(pid, 0) == 0 || errno != ESRCH); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// A resolver's descendant that closed its output and lives on is ended
// with the resolver's group once the resolver has ended, side by side or not.
TEST(ResolveSideBySide, ADescendantThatOutlivesItsResolverIsEnded) {
  for (int count : {1, 3}) {
    SCOPED_TRACE(count);
    Bench b;
    b.Program("apt-cache", kAptCache);
    b.Program("bash",
              "set -- $2\nsleep 30 > /dev/null 2>&1 &\necho $! > @DIR@/left-$3\n"
              "echo \"prov-${3#virt-} 2.0 (= )\"");
    Args args = {"normalized-list"};
    const Args names = VirtualNames(count);
    args.insert(args.end(), names.begin(), names.end());
    const auto start = std::chrono::steady_clock::now();
    const Result r = b.Run(args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& n : names) {
      ASSERT_TRUE(harness::FileExists(b / ("left-" + n)));
      const pid_t left = static_cast<pid_t>(std::stol(harness::ReadFile(b / ("left-" + n))));
      EXPECT_TRUE(GoneSoon(left)) << "the descendant of " << n << " outlived its resolver";
    }
  }
}

// Out of memory while resolvers run side by side: the report still ends
// them. The first resolver runs until killed; the second's output is more
// than the address space left for taking it over.
TEST(ResolveSideBySide, OutOfMemoryEndsTheResolversStillRunning) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own mappings need more than the limit";
#endif
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper's memory is not the program's";
  if (harness::UsableProcessors() < 2) GTEST_SKIP() << "one processor runs one resolver at a time";
  Bench b;
  b.Program("apt-cache",
            "shift 3\nfor n; do echo \"N: Can't select versions from package '$n' as it is purely virtual\"; done");
  b.Program("bash",
            "set -- $2\n"
            "[ $3 = virt-slow ] && { echo $$ > @DIR@/slow; exec sleep 30; }\n"
            "printf 'prov 1.0 '; head -c 300000000 /dev/zero");
  harness::Options opts = b.Options();
  opts.program = "/bin/sh";
  opts.argv0 = "sh";
  const auto start = std::chrono::steady_clock::now();
  Result r = harness::Run({"-c", "ulimit -v 450000 && exec ./brimlet normalized-list virt-slow virt-big"}, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Out of memory.\n");
  ASSERT_TRUE(harness::FileExists(b / "slow"));
  const pid_t slow = static_cast<pid_t>(std::stol(harness::ReadFile(b / "slow")));
  EXPECT_TRUE(GoneSoon(slow)) << "a resolver outlived the out-of-memory report";
}

}  // namespace
