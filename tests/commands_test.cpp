// Every command leaves by the same door: the end-of-run checks (a signal
// kept while no child ran, a recording removed during the run) hold for each
// alike, each builds the shared apt cache only where a second apt run surely
// follows, and each hints where flags go.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"
#include "signals_testutil.h"

namespace {

using fake::Args;
using fake::Bench;
using harness::Result;

// Fake apt programs that note each run, one line with their name, in
// @DIR@/children, and answer for package foo; with after, their answers end
// in what it prints.
void FakeApt(const Bench& b, const std::string& before = "", const std::string& after = "") {
  b.Program("apt-cache", "echo apt-cache >> @DIR@/children\n" + before + fake::kFooRecord + "\n" + after);
  b.Program("apt-get", "echo apt-get >> @DIR@/children\n" + before + "echo 'Inst foo (1.0 stable [amd64])'\n" + after);
  b.Program("apt-config", "echo apt-config >> @DIR@/children\n" + before +
                              "printf \"D='/'\\nC='var/cache/apt'\\nL='var/log/apt'\\nP='pkgcache.bin'\\n\"");
  b.dir().Write("Dockerfile", "FROM debian:trixie\nRUN apt-get install -y foo\n");
}

std::vector<std::string> Children(const Bench& b) {
  std::vector<std::string> names;
  if (!harness::FileExists(b / "children")) return names;
  const std::string text = harness::ReadFile(b / "children");
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    names.push_back(text.substr(start, nl - start));
  return names;
}

// One run of each command, and what it prints when nothing goes wrong.
const struct {
  const char* label;
  Args args;
  std::string out;
  int status;
} kRuns[] = {
    {"normalized-list", {"normalized-list", "foo"}, "foo=1.0\n", 0},
    {"install-list", {"install-list", "foo"}, "foo=1.0\n", 0},
    {"pin-dockerfile", {"pin-dockerfile", "Dockerfile"}, "FROM debian:trixie\nRUN apt-get install -y foo=1.0\n", 0},
    {"pin-dockerfile -check",
     {"-check", "pin-dockerfile", "Dockerfile"},
     "--- Dockerfile\n+++ Dockerfile\n@@ -1,2 +1,2 @@\n FROM debian:trixie\n-RUN apt-get install -y foo\n+RUN apt-get "
     "install "
     "-y foo=1.0\n",
     3},
    {"pin-dockerfile -closure",
     {"-closure", "-installed-here", "pin-dockerfile", "Dockerfile"},
     "FROM debian:trixie\nRUN apt-get install -y foo=1.0\n",
     0},
    {"pin-dockerfile -write", {"-write", "pin-dockerfile", "Dockerfile"}, "", 0},
};

// A SIGTERM that comes after the last child, while its 100 MB answer is
// read and no child runs, ends every command with the report and status 1,
// as it ends normalized-list; nothing is printed or rewritten.
TEST(Commands, ASignalAfterTheLastChildEndsEveryCommand) {
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper, not the program, would be traced";
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.label);
    Bench b;
    FakeApt(b);
    Result plain = b.Run(run.args);
    ASSERT_EQ(plain.status, run.status) << plain.err;
    EXPECT_EQ(plain.out, run.out);
    const int children = static_cast<int>(Children(b).size());
    ASSERT_GT(children, 0);

    Bench t;
    FakeApt(t, "", "printf 'Description: '; head -c 100000000 /dev/zero | tr '\\0' x\n");
    sigtest::Started p(t, run.args, {}, true);
    ASSERT_TRUE(p.SignalAt(children, SIGTERM, std::chrono::milliseconds(5))) << "the run ended before";
    Result r = p.Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "interrupted by signal: terminated\n");
    EXPECT_EQ(t.Log(), "DATE interrupted by signal: terminated\n");
    EXPECT_EQ(harness::ReadFile(t / "Dockerfile"), "FROM debian:trixie\nRUN apt-get install -y foo\n");
  }
}

// With -debug, a log removed while the commands ran is no recording: every
// command ends with the one dated line and status 1, and prints nothing.
TEST(Commands, ARecordingRemovedDuringTheRunEndsEveryCommand) {
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.label);
    Bench b;
    FakeApt(b, "rm -f @DIR@/brimlet.log\n");
    Args args = run.args;
    args.insert(args.begin(), "-debug");
    Result r = b.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::MaskDates(r.err),
              "DATE debug log " + b.LogPath() + " was removed or replaced during the run: its recording is lost\n");
  }
}

// The apt cache is asked about (apt-config) only by a command that counts on
// a second apt run.
TEST(Commands, OnlyASecondAptRunThatSurelyFollowsAsksForTheCache) {
  const struct {
    Args args;
    std::vector<std::string> children;
  } cases[] = {
      {{"normalized-list", "foo"}, {"apt-cache"}},
      {{"pin-dockerfile", "Dockerfile"}, {"apt-cache"}},
      {{"-check", "pin-dockerfile", "Dockerfile"}, {"apt-cache"}},
      {{"-closure", "-installed-here", "pin-dockerfile", "Dockerfile"}, {"apt-cache", "apt-config", "apt-get"}},
      {{"install-list", "foo"}, {"apt-cache", "apt-config", "apt-get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Bench b;
    FakeApt(b);
    Result r = b.Run(c.args);
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.err;
    std::vector<std::string> got = Children(b);
    // apt-config is asked before the first command, the cache's writer, starts.
    if (got.size() >= 2 && got[0] == "apt-config") std::swap(got[0], got[1]);
    EXPECT_EQ(got, c.children);
  }
}

// A flag given after the command, as an operand, says where flags go, for
// every command; a pin-dockerfile file that only looks like a flag is
// still reached as ./NAME.
TEST(Commands, FlagsAfterTheCommandGetTheHint) {
  const std::string where = ": flags go before the command.\n";
  const struct {
    Args args;
    std::string err;
  } cases[] = {
      {{"normalized-list", "foo", "--write"},
       "Invalid package name '--write': a package name cannot begin with '-'. It is the flag -write" + where},
      {{"install-list", "foo", "-closure=1"},
       "Invalid package name '-closure=1': a package name cannot begin with '-'. It is the flag -closure" + where},
      {{"normalized-list", "-log", "x.log", "foo"},
       "Invalid package name '-log': a package name cannot begin with '-'. It is the flag -log" + where},
      {{"pin-dockerfile", "Dockerfile", "-write"},
       "File name '-write' begins with '-': write ./-write for a file of that name. It is the flag -write" + where},
      {{"pin-dockerfile", "--closure", "Dockerfile"},
       "File name '--closure' begins with '-': write ./--closure for a file of that name. It is the flag -closure" +
           where},
      {{"-check", "pin-dockerfile", "Dockerfile", "--debug"},
       "File name '--debug' begins with '-': write ./--debug for a file of that name. It is the flag -debug" + where},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Bench b;
    FakeApt(b);
    Result r = b.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(Children(b).empty()) << "nothing runs";
  }
  Bench b;
  FakeApt(b);
  b.dir().Write("-write", "FROM debian:trixie\nRUN apt-get install -y foo\n");
  Result r = b.Run({"pin-dockerfile", "./-write"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "FROM debian:trixie\nRUN apt-get install -y foo=1.0\n");
}

// -log FILE puts the log there and leaves the default place alone. Only a
// regular file there is replaced: anything else stays, and the run ends
// with the one dated line.
TEST(Commands, LogFlagPutsTheLogWhereItSays) {
  {
    Bench b;
    FakeApt(b);
    b.dir().Write("brimlet.log", "earlier run\n");
    b.dir().Write("logs/run.log", "older\n");
    Result r = b.Run({"-debug", "-log", "logs/run.log", "normalized-list", "foo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "foo=1.0\n");
    const std::string log = harness::MaskDates(harness::ReadFile(b / "logs/run.log"));
    EXPECT_TRUE(log.starts_with("DATE Debug log created at " + b / "logs/run.log" + "\n")) << log;
    EXPECT_EQ(harness::ReadFile(b.LogPath()), "earlier run\n");
    // The recording replays from its place.
    Result again = b.Run({"-log=replayed.log", "-replayfile", "logs/run.log", "normalized-list", "foo"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "foo=1.0\n");
    EXPECT_EQ(Children(b).size(), 1u);
    // And a replay of the run's own log is refused, as at the default place.
    Result own = b.Run({"-log", "logs/run.log", "-replayfile", "logs/run.log", "normalized-list", "foo"});
    EXPECT_EQ(own.status, 1);
    EXPECT_TRUE(own.err.find("is this run's own log") != std::string::npos) << own.err;
  }
  const struct {
    const char* label;
    void (*make)(const std::string& path, const std::string& victim);
  } places[] = {
      {"a link",
       [](const std::string& path, const std::string& victim) { (void)symlink(victim.c_str(), path.c_str()); }},
      {"a dangling link", [](const std::string& path, const std::string&) { (void)symlink("nowhere", path.c_str()); }},
      {"an empty directory", [](const std::string& path, const std::string&) { (void)mkdir(path.c_str(), 0755); }},
      {"a named pipe", [](const std::string& path, const std::string&) { (void)mkfifo(path.c_str(), 0644); }},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.label);
    Bench b;
    FakeApt(b);
    const std::string victim = b.dir().Write("victim", "precious\n");
    const std::string path = b / "chosen.log";
    place.make(path, victim);
    const auto type = std::filesystem::symlink_status(path).type();
    Result r = b.Run({"-log", path, "normalized-list", "foo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::MaskDates(r.err), "DATE open " + path + ": not a regular file: it is left as it is\n");
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);
    EXPECT_EQ(harness::ReadFile(victim), "precious\n");
    EXPECT_TRUE(Children(b).empty());
    EXPECT_EQ(std::filesystem::directory_iterator(b.dir().path()) != std::filesystem::directory_iterator(), true);
  }
}

}  // namespace
