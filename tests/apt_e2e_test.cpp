// normalized-list against the real apt-cache over a hermetic package cache,
// and a run recorded with -debug replayed where no apt-cache exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apt_e2e.h"

namespace {

using namespace apt_e2e;

// The fixture shows apt its own repository and package status, nothing of the machine's.
TEST_F(AptE2eTest, FixtureSeesOnlyItsOwnRepository) {
  Options opts = AptEnv();
  opts.program = harness::FindInPath("apt-cache");
  Result r = harness::Run({"policy"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Package files:\n"
            " 100 " +
                fx_->root() +
                "/var/lib/dpkg/status\n"
                "     release a=now\n"
                " 500 file:" +
                fx_->root() +
                "/repo ./ Packages\n"
                "     release c=\n"
                "Pinned packages:\n");
  // apt reads one parts directory, one main file, one set of sources: the fixture's.
  opts.program = harness::FindInPath("apt-config");
  r = harness::Run({"shell", "P", "Dir::Etc::parts/d", "M", "Dir::Etc::main/f", "S", "Dir::Etc::sourceparts/d", "R",
                    "Dir::Etc::preferencesparts/d", "C", "Dir::Cache/d"},
                   opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string& root = fx_->root();
  EXPECT_EQ(r.out, "P='" + root + "/etc/apt/apt.conf.d/'\nM='" + root + "/etc/apt/apt.conf'\nS='" + root +
                       "/etc/apt/sources.list.d/'\nR='" + root + "/etc/apt/preferences.d/'\nC='" + root +
                       "/var/cache/apt/'\n");
}

struct ListCase {
  std::string name;
  Args args;
  std::string out;
  std::string err;
  std::string log;  // dates masked; "@LOG@" stands for the log's absolute path
  int status;
};

std::vector<ListCase> ListCases() {
  const std::string typo = "N: Unable to locate package nosuch";
  return {
      {"concrete names come back sorted",
       {"normalized-list", "gamma", "alpha"},
       "alpha=1.0-1 gamma=3.1-2\n",
       "",
       "",
       0},
      {"an epoch keeps its colon", {"normalized-list", "beta"}, "beta=1:2.0-1\n", "", "", 0},
      {"a name given twice is listed twice",
       {"normalized-list", "alpha", "alpha"},
       "alpha=1.0-1 alpha=1.0-1\n",
       "",
       "",
       0},
      {"virtual name with one provider", {"normalized-list", "virt-one"}, "beta=1:2.0-1\n", "", "", 0},
      // apt lists delta first among the providers (checked in
      // ProvidersAreListedAsExpected); the first one listed is taken.
      {"virtual name with several providers", {"normalized-list", "virt-many"}, "delta=0.9-1\n", "", "", 0},
      {"two virtual names in one call are both resolved",
       {"normalized-list", "virt-many", "alpha", "virt-one"},
       "alpha=1.0-1 beta=1:2.0-1 delta=0.9-1\n",
       "",
       "",
       0},
      {"a typo beside real names is reported once",
       {"normalized-list", "alpha", "nosuch", "virt-one"},
       "",
       kListFailed + typo + "\n",
       "DATE " + kListFailed + typo + "\n",
       1},
      {"two typos are both reported",
       {"normalized-list", "nosuch", "alpha", "other"},
       "",
       kListFailed + typo + "\nN: Unable to locate package other\n",
       "DATE " + kListFailed + typo + "\nN: Unable to locate package other\n",
       1},
      // apt prints the typo's notices ahead of the purely-virtual ones.
      {"a typo and a virtual name without providers are both reported",
       {"normalized-list", "ghost-virt", "alpha", "nosuch"},
       "",
       kListFailed + typo + "\nvirtual package 'ghost-virt' has no concrete package providers\n",
       "DATE " + kListFailed + typo + "\nvirtual package 'ghost-virt' has no concrete package providers\n",
       1},
      // apt-cache's own words are the report, as a replay of the run gives it.
      {"only unknown names: apt-cache fails", {"normalized-list", "nosuch"}, "", kAllUnknown, "DATE " + kAllUnknown, 1},
      {"virtual name without providers",
       {"normalized-list", "alpha", "ghost-virt"},
       "",
       kListFailed + "virtual package 'ghost-virt' has no concrete package providers\n",
       "DATE " + kListFailed + "virtual package 'ghost-virt' has no concrete package providers\n",
       1},
      // With -debug the log shows that no command ran.
      {"a name beginning with a dash is refused before apt runs",
       {"-debug", "normalized-list", "alpha", "-c", "/etc/passwd", "-o"},
       "",
       "Invalid package name '-c': a package name cannot begin with '-'.\n",
       "DATE Debug log created at @LOG@\n"
       "DATE Invalid package name '-c': a package name cannot begin with '-'.\n",
       1},
  };
}

TEST_F(AptE2eTest, NormalizedList) {
  for (const ListCase& c : ListCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Result r = RunIn(dir, c.args, AptEnv());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")),
              ReplaceAll(c.log, "@LOG@", dir / "brimlet.log"));
  }
}

// The expectations above rely on what apt itself says about the fixture.
TEST_F(AptE2eTest, ProvidersAreListedAsExpected) {
  EXPECT_EQ(Combined(Pipeline("virt-one")), "beta 1:2.0-1 (= )\n");
  EXPECT_EQ(Combined(Pipeline("virt-many")), "delta 0.9-1 (= )\n");
  EXPECT_EQ(Combined(Pipeline("ghost-virt")), "Reverse Provides: \n");
  // The typo's notice stands in the paragraph of the virtual name's notices.
  const std::string out = Combined(kListArgs + " alpha nosuch virt-one");
  EXPECT_EQ(out.substr(out.find("\n\n")),
            "\n\nN: Unable to locate package nosuch\n"
            "N: Can't select candidate version from package virt-one as it has no candidate\n"
            "N: Unable to locate package nosuch\n"
            "N: Can't select versions from package 'virt-one' as it is purely virtual\n");
}

// A -debug log holds one record per command, in the order run, among the
// entries for skipped lines (the description's continuation lines): the
// listing, the resolver, and the listing of the provider it found.
TEST_F(AptE2eTest, DebugLogRecordsEachCommand) {
  TempDir dir;
  Result r = RunIn(dir, {"-debug", "normalized-list", "virt-one", "alpha"}, AptEnv());
  EXPECT_EQ(r.out, "alpha=1.0-1 beta=1:2.0-1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string list = kListArgs + " virt-one alpha";
  EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")),
            "DATE Debug log created at " + dir / "brimlet.log" + "\n" + DebugRecord(list, Combined(list)) +
                "DATE Skipping invalid line: A description that runs\n"
                "DATE Skipping invalid line: .\n"
                "DATE Skipping invalid line: over several lines.\n" +
                DebugRecord("bash -c " + Pipeline("virt-one"), Combined(Pipeline("virt-one"))) +
                DebugRecord(kListArgs + " beta", Combined(kListArgs + " beta")));
}

// Removes the debug records from a masked log.
std::string WithoutRecords(const std::string& log) {
  std::string out;
  bool inside = false;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    if (line == "DATE EXECUTION-OBJ-START\n") inside = true;
    if (!inside) out += line;
    if (line == "EXECUTION-OBJ-END\n") inside = false;
  }
  return out;
}

// A run recorded with -debug is reproduced from its log in another directory,
// with no apt configuration and no apt-cache or bash to be found: the same
// line, or the same report, and a replay records nothing.
TEST_F(AptE2eTest, RecordedRunReplaysElsewhere) {
  const struct {
    Args names;
    std::string out, err;
  } cases[] = {
      {{"virt-many", "alpha", "virt-one", "beta"}, "alpha=1.0-1 beta=1:2.0-1 beta=1:2.0-1 delta=0.9-1\n", ""},
      {{"alpha", "nosuch"}, "", kListFailed + "N: Unable to locate package nosuch\n"},
      {{"ghost-virt"}, "", kListFailed + "virtual package 'ghost-virt' has no concrete package providers\n"},
      // apt-cache fails: its record is kept, and replaying it fails alike.
      {{"nosuch"}, "", kAllUnknown},
  };
  for (const auto& [names, out, err] : cases) {
    SCOPED_TRACE(names.front());
    TempDir live;
    Args args = {"-debug", "normalized-list"};
    args.insert(args.end(), names.begin(), names.end());
    Result recorded = RunIn(live, args, AptEnv());
    ASSERT_EQ(recorded.out, out);
    ASSERT_EQ(recorded.err, err);
    const std::string recordedLog = harness::MaskDates(harness::ReadFile(live / "brimlet.log"));
    if (err == kAllUnknown) {
      const std::string list = kListArgs + " nosuch";
      const std::string aptOut = kAllUnknown.substr(kAllUnknown.find("below:\n") + 7);
      EXPECT_EQ(recordedLog, "DATE Debug log created at " + live / "brimlet.log" + "\n" +
                                 DebugRecord(list, aptOut, 100) + "DATE " + kAllUnknown);
    }

    TempDir elsewhere;
    elsewhere.Write("emptybin/.keep", "");
    Options opts;
    opts.unsetenv = {"APT_CONFIG"};
    opts.setenv = {"PATH=" + elsewhere / "emptybin"};
    Args replayArgs = {"-debug", "-replayfile", live / "brimlet.log", "normalized-list"};
    replayArgs.insert(replayArgs.end(), names.begin(), names.end());
    Result replayed = RunIn(elsewhere, replayArgs, opts);
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.err, recorded.err);
    EXPECT_EQ(replayed.status, recorded.status);
    EXPECT_EQ(harness::MaskDates(harness::ReadFile(elsewhere / "brimlet.log")),
              ReplaceAll(WithoutRecords(recordedLog), live / "brimlet.log", elsewhere / "brimlet.log"));
  }
}

// A repository whose text is hard on the debug record: many packages, so
// that one record's line is far longer than 64 KiB, and a description with
// escapes, UTF-8 and a byte that is not UTF-8.
class AptRecordTextTest : public AptE2eTest {
 protected:
  static constexpr int kMany = 400;
  static std::string Many(int i) {
    std::string n = std::to_string(i);
    return "pkg" + std::string(3 - n.size(), '0') + n;
  }
  static void SetUpTestSuite() {
    std::string packages =
        "Package: omega\n"
        "Version: 2.0~rc1+dfsg-1\n"
        "Architecture: amd64\n"
        "Description: caf\xc3\xa9 <&> \"q\" \\ \x1b \xe2\x80\xa8\n"
        " caf\xe9 latin-1\n";
    for (int i = kMany - 1; i >= 0; --i) {
      packages += "\nPackage: " + Many(i) + "\nVersion: " + std::to_string(i) +
                  ".0-1\nArchitecture: amd64\n"
                  "Description: " +
                  std::string(200, 'd') + "\n";
    }
    fx_ = new AptFixture(packages);
  }
};

// Records longer than any fixed line bound replay: lines are unbounded.
TEST_F(AptRecordTextTest, RecordOfManyPackagesReplays) {
  Args args = {"-debug", "normalized-list"};
  std::string line;
  for (int i = 0; i < kMany; ++i) {
    args.push_back(Many(i));
    line += (i > 0 ? " " : "") + Many(i) + "=" + std::to_string(i) + ".0-1";
  }
  TempDir live;
  Result recorded = RunIn(live, args, AptEnv());
  ASSERT_EQ(recorded.out, line + "\n");
  ASSERT_EQ(recorded.err, "");
  const std::string log = harness::ReadFile(live / "brimlet.log");
  const size_t from = log.find("\n \"CombinedOut\": ");
  ASSERT_NE(from, std::string::npos);
  ASSERT_GT(log.find('\n', from + 1) - from, size_t{100000}) << "the record's output line is long";

  TempDir elsewhere;
  Options opts;
  opts.unsetenv = {"APT_CONFIG"};
  opts.setenv = {"PATH=" + elsewhere.path()};
  args[0] = "-replayfile=" + live / "brimlet.log";
  Result replayed = RunIn(elsewhere, args, opts);
  EXPECT_EQ(replayed.out, line + "\n");
  EXPECT_EQ(replayed.err, "");
  EXPECT_EQ(replayed.status, 0);
}

// apt's bytes go into the record escaped and come back the same, except a
// byte that begins no UTF-8 sequence, which comes back as U+FFFD.
TEST_F(AptRecordTextTest, DescriptionBytesSurviveTheRecord) {
  TempDir live;
  Result recorded = RunIn(live, {"-debug", "normalized-list", "omega"}, AptEnv());
  ASSERT_EQ(recorded.out, "omega=2.0~rc1+dfsg-1\n");
  const std::string log = harness::MaskDates(harness::ReadFile(live / "brimlet.log"));
  EXPECT_NE(log.find("\n \"CombinedOut\": \"Package: omega\\nVersion: 2.0~rc1+dfsg-1\\nArchitecture: amd64\\n"
                     "Description: caf\xc3\xa9 \\u003c\\u0026\\u003e \\\"q\\\" \\\\ \\u001b \\u2028\\n"
                     " caf\\ufffd latin-1\\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("DATE Skipping invalid line: caf\xe9 latin-1\n"), std::string::npos) << log;

  TempDir elsewhere;
  Options opts;
  opts.unsetenv = {"APT_CONFIG"};
  opts.setenv = {"PATH=" + elsewhere.path()};
  Result replayed = RunIn(elsewhere, {"-debug", "-replayfile", live / "brimlet.log", "normalized-list", "omega"}, opts);
  EXPECT_EQ(replayed.out, "omega=2.0~rc1+dfsg-1\n");
  EXPECT_EQ(replayed.err, "");
  EXPECT_EQ(harness::MaskDates(harness::ReadFile(elsewhere / "brimlet.log")),
            "DATE Debug log created at " + elsewhere / "brimlet.log" +
                "\n"
                "DATE Skipping invalid line: caf\xef\xbf\xbd latin-1\n");
}

// Names that apt would read as patterns, options or something else than
// one package are refused before any command runs; the log shows none.

}  // namespace
