// The live executor, BinExecutor, as a user sees it: a fake apt-cache first
// on PATH stands in for the machine's, and the exit status, the standard
// streams and the log show how each of its runs went.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"

namespace {

using fake::Args;
using fake::Bench;
using harness::Options;
using harness::Result;

const Args kDebugFoo = {"-debug", "normalized-list", "foo"};
using fake::kFooRecord;

using fake::CreatedEntry;

// A failed run ends the program with the run's own error text alone, its
// line ended; nothing of the child's output reaches the user or the log.
void ExpectFatal(const Bench& b, const Result& r, const std::string& text) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, text + "\n");
  EXPECT_EQ(b.Log(), CreatedEntry(b) + "DATE " + text + "\n");
}

TEST(BinExecutor, SignalOfTheChildEndsTheProgram) {
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"echo 'Package: foo'; kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Bench b;
    b.Program("apt-cache", c.body);
    ExpectFatal(b, b.Run(kDebugFoo), c.want);
  }
}

// A command that ends with a non-zero status is reported with its own words:
// with -debug its record is logged, then the record's error ends the program.
TEST(BinExecutor, NonZeroExitStatusReportsTheCommandsOutput) {
  const struct {
    const char* body;
    const char* out;  // what the fake writes, both streams
    int status;
  } cases[] = {
      {"echo 'Package: foo'; echo 'E: broken' >&2; exit 3", "Package: foo\nE: broken\n", 3},
      {"echo 'E: No packages found' >&2; exit 100", "E: No packages found\n", 100},
      {"printf 'no newline'; exit 1", "no newline", 1},
      {"exit 255", "", 255},
  };
  const std::string cmd = "apt-cache --quiet=0 --no-all-versions show foo";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string report = "Error encountered running " + cmd + "\nExited with status code " +
                               std::to_string(c.status) + "; see combined std[out,err] below:\n" + c.out;
    for (bool debug : {false, true}) {
      Bench b;
      b.Program("apt-cache", c.body);
      Result r = b.Run(debug ? kDebugFoo : Args{"normalized-list", "foo"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // The report's line is ended, on standard error as in the log.
      EXPECT_EQ(r.err, report + (report.ends_with("\n") ? "" : "\n"));
      std::string log = "DATE " + report + (report.ends_with("\n") ? "" : "\n");
      if (debug) {
        std::string json_out = c.out;
        for (size_t i = 0; (i = json_out.find('\n', i)) != std::string::npos; i += 2) json_out.replace(i, 1, "\\n");
        log = CreatedEntry(b) + "DATE EXECUTION-OBJ-START\n{\n \"Cmd\": \"" + cmd + "\",\n \"CombinedOut\": \"" +
              json_out + "\",\n \"ExitCode\": " + std::to_string(c.status) + "\n}\nEXECUTION-OBJ-END\n" + log;
      }
      EXPECT_EQ(b.Log(), log);
    }
  }
}

TEST(BinExecutor, ProgramMissingFromPath) {
  const std::string not_found = "exec: \"apt-cache\": executable file not found in $PATH";
  enum Layout { kNothing, kNotExecutable, kDirectory };
  const struct {
    const char* label;
    Layout layout;
    std::optional<std::string> path;  // nullopt: PATH unset; "@BIN@" is bin/
  } cases[] = {
      {"empty directory", kNothing, "@BIN@"},          {"file without execute permission", kNotExecutable, "@BIN@"},
      {"directory of that name", kDirectory, "@BIN@"}, {"PATH empty", kNothing, ""},
      {"PATH unset", kNothing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    if (c.layout == kNotExecutable) b.Program("apt-cache", kFooRecord, 0644);
    if (c.layout == kDirectory) b.dir().Write("bin/apt-cache/.keep", "");
    Options opts = b.Options();
    opts.setenv.erase(opts.setenv.begin());  // PATH
    if (c.path) {
      opts.setenv.push_back("PATH=" + (*c.path == "@BIN@" ? b.Bin() : *c.path));
    } else {
      opts.unsetenv.push_back("PATH");
    }
    ExpectFatal(b, b.Run(kDebugFoo, opts), not_found);
  }
}

TEST(BinExecutor, ProgramThatCannotStart) {
  // A memory checker runs the spawn's child as a plain fork, so the
  // failed exec cannot be reported back through it.
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper cannot pass a failed exec back";
  const struct {
    const char* label;
    const char* content;
    const char* reason;
  } cases[] = {
      // Not handed to a shell: a file in no executable format is an error.
      {"no executable format", "Package: foo\nVersion: 1.0\n", "exec format error"},
      {"missing interpreter", "#!/nonexistent/interpreter\n", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    std::string path = b.dir().Write("bin/apt-cache", c.content, 0755);
    ExpectFatal(b, b.Run(kDebugFoo), "fork/exec " + path + ": " + c.reason);
  }
}

TEST(BinExecutor, ResolverCommandLineTooLongForTheSystem) {
  // A memory checker runs the spawn's child as a plain fork, so the
  // failed exec cannot be reported back through it.
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper cannot pass a failed exec back";
  Bench b;
  // A single argument above the system's bound of 128 KiB.
  const std::string name(200'000, 'v');
  b.dir().Write("show.out", "N: Can't select versions from package '" + name + "' as it is purely virtual\n");
  b.Program("apt-cache", "cat @DIR@/show.out");
  const std::string bash = b.Bin() + "/bash";
  ASSERT_EQ(symlink("/bin/bash", bash.c_str()), 0);
  Result r = b.Run({"normalized-list", "virt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fork/exec " + bash + ": argument list too long\n");
  EXPECT_EQ(b.Log(), "DATE " + r.err);
}

TEST(BinExecutor, ProgramFoundThroughARelativePathEntryIsNotRun) {
  const std::string relative = "exec: \"apt-cache\": cannot run executable found relative to current directory";
  const struct {
    std::string path;  // "@DIR@" is the run directory
    std::optional<std::string> want_err;
  } cases[] = {
      {"bin:/usr/bin:/bin", relative}, {"./bin/", relative},          {".", relative},
      {":/usr/bin:/bin", relative},                                    // an empty entry is the current directory
      {"@DIR@/none:bin", relative},    {"@DIR@/bin:.", std::nullopt},  // the absolute entry comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Bench b;
    // Builtins only: PATH may name no system directory.
    const std::string body = std::string(": > @DIR@/ran\n") + kFooRecord;
    b.Program("apt-cache", body);
    b.Program("./apt-cache", body);
    Options opts = b.Options();
    std::string path = c.path;
    if (path.starts_with("@DIR@")) path.replace(0, 5, b.dir().path());
    opts.setenv[0] = "PATH=" + path;
    Result r = b.Run(kDebugFoo, opts);
    if (c.want_err) {
      ExpectFatal(b, r, *c.want_err);
      EXPECT_FALSE(harness::FileExists(b / "ran"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "foo=1.0\n");
      EXPECT_TRUE(harness::FileExists(b / "ran"));
    }
  }
}

TEST(BinExecutor, StandardOutputAndErrorArriveInTheOrderWritten) {
  Bench b;
  b.Program("apt-cache",
            "printf 'Package: foo\\n'\n"
            "printf 'Version: 1.0\\n' >&2\n"
            "printf '\\n'\n"
            "printf 'Package: bar\\n' >&2\n"
            "printf 'Version: 2'");
  Result r = b.Run(kDebugFoo);
  ASSERT_EQ(r.status, 0) << r.err;
  // Read in any other order the two paragraphs would give other records.
  EXPECT_EQ(r.out, "bar=2 foo=1.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(b.Log(), CreatedEntry(b) +
                         "DATE EXECUTION-OBJ-START\n"
                         "{\n"
                         " \"Cmd\": \"apt-cache --quiet=0 --no-all-versions show foo\",\n"
                         " \"CombinedOut\": \"Package: foo\\nVersion: 1.0\\n\\nPackage: bar\\nVersion: 2\",\n"
                         " \"ExitCode\": 0\n"
                         "}\n"
                         "EXECUTION-OBJ-END\n");
}

TEST(BinExecutor, ChildReadsEndOfFileNotTheProgramsInput) {
  Bench b;
  b.Program("apt-cache", std::string("cat > @DIR@/child-input\n") + kFooRecord);
  Options opts = b.Options();
  // Would add a record of its own if the child read it.
  opts.stdin_data = "Package: leaked\nVersion: 9\n\n";
  Result r = b.Run({"normalized-list", "foo"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_EQ(harness::ReadFile(b / "child-input"), "");
}

}  // namespace
