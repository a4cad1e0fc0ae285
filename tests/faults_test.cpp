// Faults from outside the program: standard streams that are closed or lead
// nowhere, and children that die, linger, flood it with output or are handed
// hostile names. Each must end in the report a user expects, or in the right
// line with status 0.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"

namespace {

using fake::Args;
using fake::Bench;
using fake::Stream;
using harness::Result;

using fake::kFooRecord;

using fake::CreatedEntry;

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
      {"output into a broken pipe",
       {"normalized-list", "foo"},
       Stream::kBrokenPipe,
       Stream::kFile,
       1,
       unwritten + "broken pipe.\n",
       "DATE " + unwritten + "broken pipe.\n"},
      {"output closed",
       {"normalized-list", "foo"},
       Stream::kClosed,
       Stream::kFile,
       1,
       unwritten + "bad file descriptor.\n",
       "DATE " + unwritten + "bad file descriptor.\n"},
      {"output closed, with debug",
       {"-debug", "normalized-list", "foo"},
       Stream::kClosed,
       Stream::kFile,
       1,
       unwritten + "bad file descriptor.\n",
       "@CREATED@"
       "DATE EXECUTION-OBJ-START\n"
       "{\n"
       " \"Cmd\": \"apt-cache --quiet=0 --no-all-versions show foo\",\n"
       " \"CombinedOut\": \"Package: foo\\nVersion: 1.0\\n\",\n"
       " \"ExitCode\": 0\n"
       "}\n"
       "EXECUTION-OBJ-END\n"
       "DATE " +
           unwritten + "bad file descriptor.\n"},
      // Neither stream's text may end up in the log instead.
      {"error closed, fatal report",
       {"normalized-list"},
       Stream::kFile,
       Stream::kClosed,
       1,
       "",
       "DATE Expected at least 2 non-flag arguments but found 1.\n"},
      {"error into a broken pipe, fatal report",
       {"normalized-list"},
       Stream::kFile,
       Stream::kBrokenPipe,
       1,
       "",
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
  EXPECT_EQ(r.err, "signal: killed\n");
  // The first command's record is kept; the killed one has none.
  EXPECT_EQ(b.Log(),
            CreatedEntry(b) +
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
  b.Program("apt-cache", "yes 'Description-md5: 0123456789abcdef0123456789abcdef' | head -c " + std::to_string(kSize) +
                             "\nprintf '\\n\\nPackage: after-the-flood\\nVersion: 1.2-3\\n'");
  struct rusage before {
  }, after{};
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
      {"command separators", "a b;>canary|>canary&>canary", "'a b;\\u003ecanary|\\u003ecanary\\u0026\\u003ecanary'"},
      {"command substitution", "$(>canary)x`>canary`", "'$(\\u003ecanary)x`\\u003ecanary`'"},
      {"quotes, escapes, patterns and expansions", "\"dq\" \\ *?[a] ~ #c {a,b} ${IFS}\t<&>",
       "'\\\"dq\\\" \\\\ *?[a] ~ #c {a,b} ${IFS}\\t\\u003c\\u0026\\u003e'"},
      // A notice carries no line feed and no apostrophe inside its name.
      {"tabs, separators and carriage returns",
       "tab\there\xe2\x80\xa8"
       "and\rcr",
       "'tab\\there\\u2028and\\rcr'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.dir().Write("show.out", "N: Can't select versions from package '" + c.virt +
                                  "' as it is purely virtual\n"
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
    EXPECT_EQ(r.err,
              "Encountered error resolving some or all package names, see combined std[out,err] "
              "below.\napt-cache gave no record for package 'virt'\n");
    EXPECT_FALSE(harness::FileExists(b / "canary"));
    EXPECT_EQ(fake::ReadWords(b / "show.args"), (Args{"--quiet=0", "--no-all-versions", "show", "virt"}));
    EXPECT_EQ(fake::ReadWords(b / "showpkg.args"), (Args{"showpkg", c.virt}));
    const std::string cmd =
        " \"Cmd\": \"bash -c apt-cache showpkg " + c.virt_json + " | grep -A 1 \\\"Reverse Provides\\\" | tail -1\",\n";
    EXPECT_NE(b.Log().find(cmd), std::string::npos) << b.Log();
  }
}

}  // namespace
