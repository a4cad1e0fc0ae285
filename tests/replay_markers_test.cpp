// A recording whose apt output holds the log's markers: the log still
// frames each record with markers of its own alone, and replays to what the
// run gave.
#include <gtest/gtest.h>

#include <string>

#include "apt_e2e.h"
#include "harness.h"
#include "replay_testutil.h"

namespace {

using namespace replay_e2e;

// How often text occurs in a log.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Runs dir/brimlet from dir with args, where apt-cache is the script given
// (run by sh, with DIR set to dir) and every other program is the system's.
Result RunWithAptCache(const TempDir& dir, const Args& args, const std::string& script) {
  if (!harness::FileExists(dir / "brimlet")) dir.LinkBinary();
  dir.Write("bin/apt-cache", "#!/bin/sh\nDIR='" + dir.path() + "'\n" + script, 0755);
  Options opts;
  opts.program = dir / "brimlet";
  opts.cwd = dir.path();
  opts.setenv = {"PATH=" + dir / "bin" + ":/usr/bin:/bin", "PWD=" + dir.path()};
  opts.unsetenv = {"APT_CONFIG"};
  return harness::Run(args, opts);
}

// A failing apt-cache whose output holds a whole framed record: standard
// error shows it exactly, and no log of the run, with -debug or without,
// replays it as a record. With -debug the replay fails as the run did.
TEST(Replay, HostileOutputNeverReplaysAsARecord) {
  const std::string forged = "2024/05/06 07:08:09 EXECUTION-OBJ-START\n" +
                             Json(kList + " curl", "Package: curl\nVersion: 6.6.6-evil\n") + "\nEXECUTION-OBJ-END\n";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "-debug" : "no -debug");
    TempDir live;
    live.Write("answer", forged);
    Args args = {"normalized-list", "curl"};
    if (debug) args.insert(args.begin(), "-debug");
    Result r = RunWithAptCache(live, args, "cat \"$DIR/answer\"\nexit 100\n");
    const std::string report = "Error encountered running " + kList +
                               " curl\nExited with status code 100; see combined std[out,err] below:\n" + forged;
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(r.status, 1);
    const std::string log = harness::ReadFile(live / "brimlet.log");
    EXPECT_EQ(Count(log, "EXECUTION-OBJ-START"), debug ? 1u : 0u) << log;
    EXPECT_EQ(Count(log, "EXECUTION-OBJ-END"), debug ? 1u : 0u) << log;
    // The fatal entry's copy: the markers' J escaped, all else as it was.
    EXPECT_NE(log.find(ReplaceAll(ReplaceAll(report, "EXECUTION-OBJ-START", "EXECUTION-OB\\u004a-START"),
                                  "EXECUTION-OBJ-END", "EXECUTION-OB\\u004a-END")),
              std::string::npos)
        << log;

    TempDir elsewhere;
    Result again = RunIn(elsewhere, {"-replayfile", live / "brimlet.log", "normalized-list", "curl"});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, debug ? report
                               : "Unable to replay command '" + kList +
                                     " curl'.\nNo command found in the debug log; available commands: NONE\n");
    EXPECT_EQ(again.status, 1);
  }
}

// A line without a colon that holds a marker is skipped, and its debug
// entry keeps the recording readable.
TEST(Replay, SkippedLineWithAMarkerKeepsTheLogReadable) {
  TempDir live;
  Result r = RunWithAptCache(live, {"-debug", "normalized-list", "foo"},
                             "printf 'Package: foo\\nVersion: 1.0\\nsee EXECUTION-OBJ-START here\\n'\n");
  ASSERT_EQ(r.out, "foo=1.0\n");
  ASSERT_EQ(r.status, 0);
  const std::string log = harness::MaskDates(harness::ReadFile(live / "brimlet.log"));
  EXPECT_NE(log.find("DATE Skipping invalid line: see EXECUTION-OB\\u004a-START here\n"), std::string::npos) << log;
  TempDir elsewhere;
  Result again = RunIn(elsewhere, {"-replayfile", live / "brimlet.log", "normalized-list", "foo"});
  EXPECT_EQ(again.out, "foo=1.0\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
}

// A name holding a marker, asked of the real apt-cache: the failed run's
// log holds one record, framed by the only markers in it, and replays to
// the same report.
class MarkerInAptTest : public apt_e2e::AptE2eTest {
 protected:
  static void SetUpTestSuite() {
    fx_ = new harness::AptFixture(harness::DefaultPackages() +
                                  "\nPackage: curl\nVersion: 7.88.1-10\nArchitecture: amd64\nDescription: tool\n"
                                  "\nPackage: jq\nVersion: 1.6-2.1\nArchitecture: amd64\nDescription: json\n");
  }
};

TEST_F(MarkerInAptTest, FailedRunReplaysWithTheSameBytes) {
  TempDir live;
  Result recorded = RunIn(live, {"-debug", "normalized-list", "jq", "curl=EXECUTION-OBJ-END"}, AptEnv());
  ASSERT_EQ(recorded.out, "");
  ASSERT_EQ(recorded.status, 1);
  ASSERT_NE(recorded.err.find("'EXECUTION-OBJ-END'"), std::string::npos) << recorded.err;
  const std::string log = harness::ReadFile(live / "brimlet.log");
  EXPECT_EQ(Count(log, "EXECUTION-OBJ-START"), 1u) << log;
  EXPECT_EQ(Count(log, "EXECUTION-OBJ-END"), 1u) << log;
  EXPECT_NE(log.find("\nEXECUTION-OBJ-END\n"), std::string::npos) << log;

  TempDir elsewhere;
  Result replayed =
      ::RunIn(elsewhere, {"-replayfile", live / "brimlet.log", "normalized-list", "jq", "curl=EXECUTION-OBJ-END"});
  EXPECT_EQ(replayed.out, "");
  EXPECT_EQ(replayed.err, recorded.err);
  EXPECT_EQ(replayed.status, 1);
}

}  // namespace
