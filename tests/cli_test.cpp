// The command line, the usage text, the exit statuses and the log file, as a
// user of the built program sees them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::Options;
using harness::Result;
using harness::TempDir;
using Args = std::vector<std::string>;

// Both halves come from headers, so a reworded flag or command changes the expected text with it.
// The tests compare standard error with this string whole, so it must keep the flags first and the
// commands after.
const std::string kUsage = std::string(brimlet::kFlagsUsage) + harness::kCommandList;

// Runs ./brimlet inside dir, with a fake apt-cache first on PATH that
// answers one record and leaves a canary file behind when it runs.
Result RunIn(const TempDir& dir, const Args& args, Options opts = {}) {
  // The set-up runs once per directory. A test that calls LinkBinary and writes its own
  // bin/apt-cache beforehand therefore keeps its own fake.
  if (!harness::FileExists(dir / "brimlet")) {
    dir.LinkBinary();
    // $0 is dir/bin/apt-cache, so the canary lands at dir/ran, where the tests look to learn
    // whether apt-cache was started.
    dir.Write("bin/apt-cache", "#!/bin/sh\n: > \"$(dirname \"$0\")/../ran\"\nprintf 'Package: foo\\nVersion: 1.0\\n'\n",
              0755);
  }
  // Any cwd or argv0 the caller set is overwritten; other options, such as close_stdout, pass
  // through. With "./brimlet" as argv0 the log is dir/brimlet.log.
  opts.cwd = dir.path();
  opts.argv0 = "./brimlet";
  // "/" binds tighter than "+", so dir / "bin" is joined first. The system directories stay on
  // PATH because the fake scripts themselves call dirname, rm and the like.
  opts.setenv.push_back("PATH=" + dir / "bin" + ":/usr/bin:/bin");
  opts.setenv.push_back("PWD=" + dir.path());
  return harness::Run(args, opts);
}

TEST(CommandLine, HelpPrintsUsageAndLeavesTheLogAlone) {
  // The last case has a flag before -h and an operand after it: neither keeps the help from being
  // printed, and even -debug does not make the run touch the old log.
  for (Args args : {Args{"-h"}, Args{"--help"}, Args{"-help=1"}, Args{"-debug", "-h", "x"}}) {
    TempDir dir;
    dir.Write("brimlet.log", "earlier run\n");
    Result r = RunIn(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(harness::ReadFile(dir / "brimlet.log"), "earlier run\n");
  }
}

TEST(CommandLine, VersionPrintsNameAndVersionAndLeavesTheLogAlone) {
  // The third case names a complete command, so the missing canary shows that -version wins before
  // any child starts. In the fourth, -version comes before -h and is the one answered.
  for (Args args : {Args{"-version"}, Args{"--version"}, Args{"-debug", "-version", "normalized-list", "x"},
                    Args{"--version", "-h"}}) {
    TempDir dir;
    dir.Write("brimlet.log", "earlier run\n");
    Result r = RunIn(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "brimlet " BRIMLET_TEST_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::ReadFile(dir / "brimlet.log"), "earlier run\n");
    EXPECT_FALSE(harness::FileExists(dir / "ran"));
  }
}

TEST(CommandLine, MalformedFlagsExitWithStatus2) {
  const std::pair<Args, std::string> cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-x", "normalized-list", "curl"}, "flag provided but not defined: -x"},
      {{"-Debug"}, "flag provided but not defined: -Debug"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--debug=\xc2\xa0"}, "invalid boolean value \"\\u00a0\" for -debug: parse error"},
      {{"-replayfile"}, "flag needs an argument: -replayfile"},
      {{"-log"}, "flag needs an argument: -log"},
      // A flag of another command is a usage error too, whatever its value.
      {{"-write", "normalized-list", "curl"},
       "-write does not apply to normalized-list: it is a flag of pin-dockerfile"},
      {{"--closure=false", "install-list", "curl"},
       "-closure does not apply to install-list: it is a flag of pin-dockerfile"},
      {{"-check", "normalized-list"}, "-check does not apply to normalized-list: it is a flag of pin-dockerfile"},
      {{"-strict", "install-list", "curl"}, "-strict does not apply to install-list: it is a flag of pin-dockerfile"},
      {{"-no-install-recommends", "pin-dockerfile", "Dockerfile"},
       "-no-install-recommends does not apply to pin-dockerfile: it is a flag of install-list"},
  };
  for (const auto& [args, message] : cases) {
    TempDir dir;
    dir.Write("brimlet.log", "earlier run\n");
    Result r = RunIn(dir, args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "\n" + kUsage);
    EXPECT_EQ(harness::ReadFile(dir / "brimlet.log"), "earlier run\n");
  }
}

// A report of a command line that names no command, with the list of commands.
std::string listed(const std::string& sentence) {
  std::string list = harness::kCommandList;
  // The last newline goes because the checks append one to every message, listed or not.
  list.pop_back();
  return sentence + "\n" + list;
}

TEST(CommandLine, FatalReportsOfTheDriver) {
  // The count includes the command itself, so a known command alone gives "found 1". The command
  // list follows only when no known command was named: "bogus" gets it, "pin-dockerfile" does not.
  // A boolean flag takes its value only after "=", so in "-debug true" the word "true" becomes the
  // command.
  const std::pair<Args, std::string> cases[] = {
      {{}, listed("Expected at least 2 non-flag arguments but found 0.")},
      {{"normalized-list"}, "Expected at least 2 non-flag arguments but found 1."},
      {{"pin-dockerfile"}, "Expected at least 2 non-flag arguments but found 1."},
      {{"-debug=0", "bogus"}, listed("Expected at least 2 non-flag arguments but found 1.")},
      {{"-debug", "true", "normalized-list", "curl"}, listed("Command 'true' not recognized.")},
      {{"--", "-debug", "curl"}, listed("Command '-debug' not recognized.")},
      {{"-", "curl"}, listed("Command '-' not recognized.")},
      {{"Normalized-List", "curl"}, listed("Command 'Normalized-List' not recognized.")},
      {{"-replayfile=", "nope", "x"}, listed("Command 'nope' not recognized.")},
      // A dash would reach apt-cache as an option; nothing runs.
      {{"normalized-list", "-debug", "curl"},
       "Invalid package name '-debug': a package name cannot begin with '-'. It is the flag -debug: "
       "flags go before the command."},
      {{"normalized-list", "curl", "-o", "Dir=/x"}, "Invalid package name '-o': a package name cannot begin with '-'."},
  };
  for (const auto& [args, message] : cases) {
    TempDir dir;
    dir.Write("brimlet.log", "earlier run\n");
    Result r = RunIn(dir, args);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "\n");
    // The old log is gone; the new one ends with the report.
    std::string log = harness::MaskDates(harness::ReadFile(dir / "brimlet.log"));
    // Only a literal -debug in first place adds lines ahead of the report; "-debug=0" still has to
    // leave the report alone in the log. The empty() test must come first, since args[0] does not
    // exist for the case without arguments.
    if (args.empty() || args[0] != "-debug") {
      EXPECT_EQ(log, "DATE " + message + "\n");
    }
    // The leading newline makes the report begin a line of its own; the second half accepts a log
    // that holds nothing else.
    EXPECT_TRUE(log.ends_with("\nDATE " + message + "\n") || log == "DATE " + message + "\n") << log;
    EXPECT_FALSE(harness::FileExists(dir / "ran")) << message;
  }
}

TEST(CommandLine, SuccessPrintsOneLine) {
  TempDir dir;
  dir.Write("brimlet.log", "earlier run\n");
  Result r = RunIn(dir, {"normalized-list", "foo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(harness::ReadFile(dir / "brimlet.log"), "");  // re-created, empty without -debug
}

TEST(CommandLine, ClosedStandardOutputIsAFailure) {
  TempDir dir;
  Options opts;
  opts.close_stdout = true;
  Result r = RunIn(dir, {"normalized-list", "foo"}, opts);
  // The newline is part of the string because the same text is expected on standard error and,
  // after the date, in the log.
  const std::string report = "Unable to write the package list to standard output: bad file descriptor.\n";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, report);
  EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")), "DATE " + report);
}

TEST(LogFile, PlacedBesideTheInvocationPath) {
  TempDir dir;
  // The unusual name shows that the log is named after the program as invoked, here
  // bin-brimlet.log. RunIn is not used, as it would fix argv0 and the directory.
  dir.LinkBinary("bin-brimlet");
  dir.Write("work/.keep", "");
  dir.Write("bin/apt-cache", "#!/bin/sh\nprintf 'Package: foo\\nVersion: 1.0\\n'\n", 0755);
  std::string path = "PATH=" + dir / "bin" + ":/usr/bin:/bin";
  struct Case {
    std::string argv0, cwd, log;
  } cases[] = {
      {"./bin-brimlet", dir.path(), dir / "bin-brimlet.log"},
      {"../bin-brimlet", dir / "work", dir / "bin-brimlet.log"},
      {dir / "bin-brimlet", dir / "work", dir / "bin-brimlet.log"},
      {dir / "work/../bin-brimlet", dir / "work", dir / "bin-brimlet.log"},
      // A bare name found through PATH writes its log in the current directory.
      {"bin-brimlet", dir / "work", dir / "work/bin-brimlet.log"},
  };
  for (const auto& c : cases) {
    Options opts;
    // The file to execute is given apart from argv0, so the invocation path can vary while the
    // same binary runs.
    opts.program = dir / "bin-brimlet";
    opts.argv0 = c.argv0;
    opts.cwd = c.cwd;
    opts.setenv = {path, "PWD=" + c.cwd};
    Result r = harness::Run({"-debug", "normalized-list", "foo"}, opts);
    EXPECT_EQ(r.status, 0) << c.argv0 << r.err;
    std::string log = harness::MaskDates(harness::ReadFile(c.log));
    // This takes the first line with its newline. Without any newline, npos + 1 wraps to 0 and the
    // empty result fails the comparison.
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "DATE Debug log created at " + c.log + "\n") << c.argv0;
    // The first four cases share one log path, so a leftover file could let a later case pass
    // without writing its own.
    unlink(c.log.c_str());
  }
}

TEST(LogFile, DebugRunHoldsTheRecordOfEachCommand) {
  TempDir dir;
  Result r = RunIn(dir, {"--debug", "normalized-list", "foo"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the creation line and the start marker carry a date. The answer's newlines stay escaped
  // within the JSON string, so the record keeps one line per field.
  EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")),
            "DATE Debug log created at " + dir / "brimlet.log" +
                "\n"
                "DATE EXECUTION-OBJ-START\n"
                "{\n"
                " \"Cmd\": \"apt-cache --quiet=0 --no-all-versions show foo\",\n"
                " \"CombinedOut\": \"Package: foo\\nVersion: 1.0\\n\",\n"
                " \"ExitCode\": 0\n"
                "}\n"
                "EXECUTION-OBJ-END\n");
}

// A -debug run whose log is taken from it while it runs says so, and ends
// with status 1 instead of its line; without -debug the log is no recording.
TEST(LogFile, RecordingRemovedOrReplacedDuringTheRunIsReported) {
  // Each action is shell text that the fake apt-cache runs before it answers, while the log is
  // already in use. In the link case the path still leads to the same file through kept.log, yet
  // counts as replaced. The second run lacks a package name, so it creates its log and stops
  // without calling apt-cache again.
  const struct {
    std::string name, action;
  } cases[] = {
      {"removed", "rm -f \"$DIR/brimlet.log\"\n"},
      {"renamed over", "echo other > \"$DIR/other.log\" && mv \"$DIR/other.log\" \"$DIR/brimlet.log\"\n"},
      {"replaced by a link to itself",
       "ln \"$DIR/brimlet.log\" \"$DIR/kept.log\" && rm \"$DIR/brimlet.log\" && "
       "ln -s \"$DIR/kept.log\" \"$DIR/brimlet.log\"\n"},
      {"created anew by a second run", "\"$DIR/brimlet\" -debug normalized-list 2>/dev/null\n"},
  };
  for (const auto& c : cases) {
    for (bool debug : {true, false}) {
      SCOPED_TRACE(c.name + (debug ? " with -debug" : ""));
      TempDir dir;
      // Linking here makes RunIn skip its set-up, which would otherwise overwrite the fake written
      // next.
      dir.LinkBinary();
      dir.Write("bin/apt-cache",
                "#!/bin/sh\nDIR=\"$(dirname \"$0\")/..\"\n" + c.action + "printf 'Package: foo\\nVersion: 1.0\\n'\n",
                0755);
      Args args = {"normalized-list", "foo"};
      if (debug) args.insert(args.begin(), "-debug");
      Result r = RunIn(dir, args);
      if (!debug) {
        EXPECT_EQ(r.out, "foo=1.0\n");
        EXPECT_EQ(r.status, 0);
        continue;
      }
      // Although apt-cache answered normally, the package line must be held back: the log is
      // checked before anything is printed.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(harness::MaskDates(r.err), "DATE debug log " + dir / "brimlet.log" +
                                               " was removed or replaced during the run: its recording is lost\n");
      EXPECT_EQ(r.status, 1);
    }
  }
}

TEST(LogFile, UncreatableLogEndsWithOneDatedLine) {
  TempDir dir;
  Options opts;
  // The log belongs beside argv0, in a directory that does not exist and is not created, so the
  // run ends at opening it. No fake apt-cache is needed.
  opts.argv0 = dir / "missing/brimlet";
  Result r = harness::Run({"normalized-list", "foo"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::MaskDates(r.err), "DATE open " + dir / "missing/brimlet.log" + ": no such file or directory\n");

  if (geteuid() != 0) {  // root may write anywhere
    dir.Write("ro/.keep", "");
    // Mode 0555 still lets the directory be searched but allows no new file in it, which gives
    // "permission denied" instead of the missing-directory error.
    chmod((dir / "ro").c_str(), 0555);
    opts.argv0 = dir / "ro/brimlet";
    r = harness::Run({"normalized-list", "foo"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(harness::MaskDates(r.err), "DATE open " + dir / "ro/brimlet.log" + ": permission denied\n");
  }
}

}  // namespace
