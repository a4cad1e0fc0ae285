// Faults from outside the program: a log or replay file it may not use,
// standard streams that are closed or lead nowhere, and children that die,
// linger, flood it with output or are handed hostile names. Each must end in
// the report a user expects, or in the right line with status 0.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
using fake::Stream;
using harness::Options;
using harness::Result;

const char* const kFooRecord = "printf 'Package: foo\\nVersion: 1.0\\n'";

std::string CreatedEntry(const Bench& b) { return "DATE Debug log created at " + b.LogPath() + "\n"; }

// Root is not stopped by permission bits, so as root the program runs as
// user nobody. It is started through a copy of the binary in the bench (its
// build tree may be closed to others) reached by the path invocation, a
// symbolic link to that copy that must exist before the call.
Result RunUnprivileged(const Bench& b, const std::string& invocation, const Args& args) {
  Options opts = b.Options();
  if (geteuid() != 0) {
    opts.program = invocation;
    opts.argv0 = invocation;
    return harness::Run(args, opts);
  }
  opts.program = "/usr/bin/setpriv";
  opts.argv0 = "setpriv";
  Args all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", invocation};
  all.insert(all.end(), args.begin(), args.end());
  return harness::Run(all, opts);
}

// Places a copy of the binary that anyone may run, and a link to it at
// link_name; the bench is opened for others to pass through.
void LinkRunnableCopy(const Bench& b, const std::string& link_name) {
  const std::string copy = b / "copy/brimlet";
  if (!harness::FileExists(copy)) {
    chmod(b.dir().path().c_str(), 0755);
    std::filesystem::create_directories(b / "copy");
    std::filesystem::copy_file(harness::Binary(), copy);
    chmod(copy.c_str(), 0755);
  }
  std::filesystem::create_directories(std::filesystem::path(b / link_name).parent_path());
  std::filesystem::create_symlink(copy, b / link_name);
}

TEST(Faults, LogFileThatCannotBeCreated) {
  // A directory the program may not write to.
  {
    Bench b;
    LinkRunnableCopy(b, "ro/brimlet");
    chmod((b / "ro").c_str(), 0555);
    Result r = RunUnprivileged(b, b / "ro/brimlet", {"normalized-list", "foo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::MaskDates(r.err), "DATE open " + b / "ro/brimlet.log" + ": permission denied\n");
    EXPECT_FALSE(harness::FileExists(b / "ro/brimlet.log"));
  }
  // A directory in the log's place that cannot be removed.
  {
    Bench b;
    b.dir().Write("brimlet.log/kept", "");
    Result r = b.Run({"normalized-list", "foo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::MaskDates(r.err), "DATE open ./brimlet.log: is a directory\n");
    EXPECT_TRUE(harness::FileExists(b / "brimlet.log/kept"));
  }
}

// A link at the log path is removed, never written through, whether it
// stands there before the run or is planted again while the run starts.
TEST(Faults, LinkAtTheLogPathIsNeverFollowed) {
  const struct {
    const char* label;
    bool victim_exists;
    Args args;
  } cases[] = {
      {"to a file", true, {"normalized-list", "foo"}},
      {"to a file, with debug", true, {"-debug", "normalized-list", "foo"}},
      {"to a missing file", false, {"normalized-list", "foo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.Program("apt-cache", kFooRecord);
    if (c.victim_exists) b.dir().Write("victim", "precious\n", 0600);
    ASSERT_EQ(symlink((b / "victim").c_str(), b.LogPath().c_str()), 0);
    Result r = b.Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "foo=1.0\n");
    if (c.victim_exists) {
      EXPECT_EQ(harness::ReadFile(b / "victim"), "precious\n");
    } else {
      EXPECT_FALSE(harness::FileExists(b / "victim"));
    }
    EXPECT_FALSE(std::filesystem::is_symlink(b.LogPath()));
    EXPECT_TRUE(std::filesystem::is_regular_file(b.LogPath()));
  }
}

TEST(Faults, LinkPlantedWhileTheLogIsCreatedIsNotFollowed) {
  // A race of timing: slowed down by a wrapper, the program loses every run.
  if (harness::UnderWrapper()) GTEST_SKIP() << "the race is timed; under the wrapper the planter wins every run";
  Bench b;
  b.dir().Write("victim", "precious\n", 0600);
  const std::string log = b.LogPath();
  const std::string victim = b / "victim";
  // Plants the link again as soon as the program has removed it.
  std::atomic<bool> stop{false};
  std::thread planter([&] {
    while (!stop.load()) {
      (void)symlink(victim.c_str(), log.c_str());
      std::this_thread::yield();  // leave the program a chance to win the race too
    }
  });
  const std::string report = "Expected at least 2 non-flag arguments but found 0.\n";
  int created = 0;
  // At least 200 runs, and on until one has made its log (a busy machine can
  // let the planter win many in a row).
  for (int i = 0; i < 2000 && (i < 200 || created == 0); ++i) {
    Result r = b.Run({});
    ASSERT_EQ(r.status, 1);
    // Either the log was made, or the path was taken at every attempt.
    if (r.err == report) {
      ++created;
    } else {
      EXPECT_EQ(harness::MaskDates(r.err), "DATE open ./brimlet.log: file exists\n");
    }
  }
  stop = true;
  planter.join();
  EXPECT_EQ(harness::ReadFile(victim), "precious\n");
  EXPECT_GT(created, 0);
}

// In a shared sticky directory the old log of another user can be opened but
// not removed: the run stops rather than write over the old records.
TEST(Faults, OldLogThatCannotBeRemovedIsNotReused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the old log to a third user";
  Bench b;
  LinkRunnableCopy(b, "shared/brimlet");
  chmod((b / "shared").c_str(), 01777);
  const std::string old = "2026/01/01 00:00:00 EXECUTION-OBJ-START\nstale records\n";
  const std::string log = b.dir().Write("shared/brimlet.log", old, 0666);
  ASSERT_EQ(chown(log.c_str(), 12345, 12345), 0);
  Result r = RunUnprivileged(b, b / "shared/brimlet", {"-debug", "normalized-list", "foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::MaskDates(r.err), "DATE open " + log + ": operation not permitted\n");
  EXPECT_EQ(harness::ReadFile(log), old);
}

TEST(Faults, EmptyDirectoryInTheLogsPlaceIsReplaced) {
  Bench b;
  b.Program("apt-cache", kFooRecord);
  std::filesystem::create_directory(b / "brimlet.log");
  Result r = b.Run({"normalized-list", "foo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(b.LogPath()));
}

TEST(Faults, ReplayFileThatCannotBeRead) {
  Bench b;
  // The run's own log must be creatable by the unprivileged user.
  LinkRunnableCopy(b, "run/brimlet");
  chmod((b / "run").c_str(), 0777);
  const std::string records = b.dir().Write("run/records", "", 0000);
  Result r = RunUnprivileged(b, b / "run/brimlet", {"-replayfile", records, "normalized-list", "foo"});
  const std::string want = "open " + records + ": permission denied";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(harness::MaskDates(harness::ReadFile(b / "run/brimlet.log")), "DATE " + want + "\n");
}

// Deterministic bytes of every value, line feeds among them.
std::string Garbage(size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(static_cast<char>(seed >> 24));
  }
  return out;
}

TEST(Faults, ReplayFileOfBinaryGarbage) {
  const std::string none =
      "Unable to replay command 'apt-cache --quiet=0 --no-all-versions show foo'.\n"
      "No command found in the debug log; available commands: NONE\n";
  const std::string not_json = "Error encountered deserializing Execution object.\n";
  const struct {
    const char* label;
    std::string file;
    std::string want;
  } cases[] = {
      {"random bytes", Garbage(1 << 20, 7), none},
      {"zero bytes, one long line", std::string(1 << 20, '\0'), none},
      {"an executable's header between markers",
       "EXECUTION-OBJ-START\n\x7f" "ELF\x02\x01\x01" + Garbage(4096, 11) + "\nEXECUTION-OBJ-END\n",
       not_json + "invalid character '\\x7f' looking for beginning of value\n"},
      {"random bytes after a record's opening brace",
       "EXECUTION-OBJ-START\n{\xff" + Garbage(4096, 13) + "\nEXECUTION-OBJ-END\n",
       not_json + "invalid character '\\xff' looking for beginning of object key string\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.dir().Write("records", c.file);
    Result r = b.Run({"-replayfile", "records", "normalized-list", "foo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(b.Log(), "DATE " + c.want);
  }
}

TEST(Faults, StandardStreamsThatLeadNowhere) {
  const std::string unwritten = "Unable to write the package list to standard output: ";
  const struct {
    const char* label;
    Args args;
    Stream out, err;
    int status;
    std::string stderr_text;  // when standard error is a file
    std::string log;          // "@CREATED@" stands for the first debug entry
  } cases[] = {
      // A line that cannot be written is a failure, reported on the other stream.
      {"output into a broken pipe", {"normalized-list", "foo"}, Stream::kBrokenPipe, Stream::kFile, 1,
       unwritten + "broken pipe.\n", "DATE " + unwritten + "broken pipe.\n"},
      {"output closed", {"normalized-list", "foo"}, Stream::kClosed, Stream::kFile, 1,
       unwritten + "bad file descriptor.\n", "DATE " + unwritten + "bad file descriptor.\n"},
      {"output closed, with debug", {"-debug", "normalized-list", "foo"}, Stream::kClosed, Stream::kFile, 1,
       unwritten + "bad file descriptor.\n",
       "@CREATED@"
       "DATE EXECUTION-OBJ-START\n"
       "{\n"
       " \"Cmd\": \"apt-cache --quiet=0 --no-all-versions show foo\",\n"
       " \"CombinedOut\": \"Package: foo\\nVersion: 1.0\\n\",\n"
       " \"ExitCode\": 0\n"
       "}\n"
       "EXECUTION-OBJ-END\n"
       "DATE " + unwritten + "bad file descriptor.\n"},
      // Neither stream's text may end up in the log instead.
      {"error closed, fatal report", {"normalized-list"}, Stream::kFile, Stream::kClosed, 1, "",
       "DATE Expected at least 2 non-flag arguments but found 1.\n"},
      {"error into a broken pipe, fatal report", {"normalized-list"}, Stream::kFile, Stream::kBrokenPipe, 1, "",
       "DATE Expected at least 2 non-flag arguments but found 1.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.Program("apt-cache", kFooRecord);
    Result r = fake::RunWithStreams(c.args, b.Options(), c.out, c.err);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.err == Stream::kFile) {
      EXPECT_EQ(r.err, c.stderr_text);
    }
    std::string log = c.log;
    if (log.starts_with("@CREATED@")) log.replace(0, 9, CreatedEntry(b));
    EXPECT_EQ(b.Log(), log);
  }
}

TEST(Faults, ResolverKilledBySignal) {
  Bench b;
  b.dir().Write("show.out", "N: Can't select versions from package 'virt' as it is purely virtual\n");
  // As the first command of the pipeline, it is a child of that shell.
  b.Program("apt-cache",
            "case \"$1\" in\n"
            "showpkg) kill -KILL $PPID; printf 'Reverse Provides: \\nprov 1.0 (= )\\n' ;;\n"
            "*) cat @DIR@/show.out ;;\n"
            "esac");
  Result r = b.Run({"-debug", "normalized-list", "virt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "signal: killed");
  // The first command's record is kept; the killed one has none.
  EXPECT_EQ(b.Log(), CreatedEntry(b) +
                         "DATE EXECUTION-OBJ-START\n"
                         "{\n"
                         " \"Cmd\": \"apt-cache --quiet=0 --no-all-versions show virt\",\n"
                         " \"CombinedOut\": \"N: Can't select versions from package 'virt' as it is purely virtual\\n\",\n"
                         " \"ExitCode\": 0\n"
                         "}\n"
                         "EXECUTION-OBJ-END\n"
                         "DATE signal: killed\n");
}

TEST(Faults, GrandchildHoldingThePipeIsWaitedFor) {
  Bench b;
  // The child ends at once; what its child writes later must still count.
  b.Program("apt-cache",
            "(sleep 0.5; printf 'Package: late\\nVersion: 2\\n') &\n"
            "printf 'Package: early\\nVersion: 1\\n\\n'");
  Result r = b.Run({"normalized-list", "early", "late"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "early=1 late=2\n");
  EXPECT_EQ(r.err, "");
}

TEST(Faults, HugeOutputInBoundedMemory) {
  if (harness::UnderWrapper()) GTEST_SKIP() << "time and memory are the wrapper's, not the program's";
  constexpr long kSize = 300'000'000;
  Bench b;
  // A paragraph of 300 MB of fields the reader skips, then the one record.
  b.Program("apt-cache", "yes 'Description-md5: 0123456789abcdef0123456789abcdef' | head -c " +
                             std::to_string(kSize) + "\nprintf '\\n\\nPackage: after-the-flood\\nVersion: 1.2-3\\n'");
  struct rusage before {}, after {};
  getrusage(RUSAGE_CHILDREN, &before);
  auto start = std::chrono::steady_clock::now();
  Result r = b.Run({"normalized-list", "after-the-flood"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  getrusage(RUSAGE_CHILDREN, &after);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "after-the-flood=1.2-3\n");
  EXPECT_EQ(r.err, "");
  // The largest child waited for so far: the program, which holds the
  // output once (earlier children of this test binary are all small).
  const long peak_kb = after.ru_maxrss;
  ASSERT_GT(peak_kb, before.ru_maxrss);
  EXPECT_GE(peak_kb, kSize / 1024);
  EXPECT_LT(peak_kb, (2 * kSize + (16 << 20)) / 1024);
  // A quadratic step would need hours, not this.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  std::printf("300 MB output: %lld ms, peak RSS %ld MB\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
              peak_kb / 1024);
}

// A name that apt calls purely virtual goes into the resolver's shell
// command line; the shell must hand it to apt-cache as one argument, byte for
// byte, and run nothing else. Such a name is not the one asked for, so the
// run then fails for want of an answer about that one.
TEST(Faults, HostileNamesReachAptCacheAsOneArgument) {
  const struct {
    const char* label;
    std::string virt;       // the purely virtual name apt reports
    std::string virt_json;  // its quoted form in the recorded command line, as JSON
  } cases[] = {
      {"command separators", "a b;>canary|>canary&>canary",
       "'a b;\\u003ecanary|\\u003ecanary\\u0026\\u003ecanary'"},
      {"command substitution", "$(>canary)x`>canary`",
       "'$(\\u003ecanary)x`\\u003ecanary`'"},
      {"quotes, escapes, patterns and expansions", "\"dq\" \\ *?[a] ~ #c {a,b} ${IFS}\t<&>",
       "'\\\"dq\\\" \\\\ *?[a] ~ #c {a,b} ${IFS}\\t\\u003c\\u0026\\u003e'"},
      // A notice carries no line feed and no apostrophe inside its name.
      {"tabs, separators and carriage returns", "tab\there\xe2\x80\xa8" "and\rcr", "'tab\\there\\u2028and\\rcr'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.dir().Write("show.out",
                  "N: Can't select versions from package '" + c.virt + "' as it is purely virtual\n"
                  "N: No packages found\n");
    b.dir().Write("showpkg.out", "Package: " + c.virt +
                                     "\nVersions: \n\nReverse Depends: \nDependencies: \nProvides: \n"
                                     "Reverse Provides: \nprov 2.5-1 (= )\n");
    b.Program("apt-cache",
              "case \"$1\" in\n"
              "showpkg) printf '%s\\0' \"$@\" > @DIR@/showpkg.args; cat @DIR@/showpkg.out ;;\n"
              "*) printf '%s\\0' \"$@\" > @DIR@/show.args; cat @DIR@/show.out ;;\n"
              "esac");
    Result r = b.Run({"-debug", "normalized-list", "virt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Encountered error resolving some or all package names, see combined std[out,err] "
                     "below.\napt-cache gave no record for package 'virt'\n");
    EXPECT_FALSE(harness::FileExists(b / "canary"));
    EXPECT_EQ(fake::ReadWords(b / "show.args"), (Args{"--quiet=0", "--no-all-versions", "show", "virt"}));
    EXPECT_EQ(fake::ReadWords(b / "showpkg.args"), (Args{"showpkg", c.virt}));
    const std::string cmd = " \"Cmd\": \"bash -c apt-cache showpkg " + c.virt_json +
                            " | grep -A 1 \\\"Reverse Provides\\\" | tail -1\",\n";
    EXPECT_NE(b.Log().find(cmd), std::string::npos) << b.Log();
  }
}

}  // namespace
