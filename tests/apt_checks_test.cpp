// What normalized-list refuses or reports over the real apt-cache: names
// that are no package names, versions and releases apt does not have,
// providers pinned at their candidate, and notices that change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apt_e2e.h"

namespace {

using namespace apt_e2e;

TEST_F(AptE2eTest, NamesAreCheckedBeforeAptRuns) {
  const std::string rule =
      ": a name is a package name of lower-case letters, digits, '+', '-' and '.' that begins with "
      "a letter or digit, optionally followed by ':ARCH' and then by '=VERSION' or '/RELEASE'.\n";
  const struct {
    std::string name;
    std::string shown;  // as the message quotes it
  } refused[] = {
      {"*", "\"*\""},
      {"bash|id", "\"bash|id\""},
      {"a?pha", "\"a?pha\""},
      {"~nalpha", "\"~nalpha\""},
      {"alpha' as it is purely virtual", "\"alpha' as it is purely virtual\""},
      {"", "\"\""},
      {"Alpha", "\"Alpha\""},
      {"+alpha", "\"+alpha\""},
      {"alpha:", "\"alpha:\""},
      {"alpha:AMD64", "\"alpha:AMD64\""},
      {"alpha=", "\"alpha=\""},
      {"alpha=1.0 -1", "\"alpha=1.0 -1\""},
      {"alpha=1.0=1", "\"alpha=1.0=1\""},
      {"alpha/", "\"alpha/\""},
      {"alpha/a/b", "\"alpha/a/b\""},
      {"alpha=1.0/stable", "\"alpha=1.0/stable\""},
      {"alpha/stable=1.0", "\"alpha/stable=1.0\""},
      {"alpha\n", "\"alpha\\n\""},
      {"alpha\x1b[2J", "\"alpha\\x1b[2J\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    Result r = RunIn(dir, {"-debug", "normalized-list", "alpha", c.name, "gamma"}, AptEnv());
    const std::string message = "Invalid package name " + c.shown + rule;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")),
              "DATE Debug log created at " + dir / "brimlet.log" + "\nDATE " + message);
  }
  // A leading dash keeps its own message, also after a name refused otherwise.
  TempDir dir;
  Result r = RunIn(dir, {"normalized-list", "-o", "*"}, AptEnv());
  EXPECT_EQ(r.err, "Invalid package name '-o': a package name cannot begin with '-'.\n");
  EXPECT_EQ(r.status, 1);
  // Accepted forms reach apt.
  r = RunIn(dir, {"normalized-list", "alpha:amd64", "beta=1:2.0-1", "g+a.m-m0a", "virt-one:amd64"}, AptEnv());
  EXPECT_EQ(r.err, kListFailed + "N: Unable to locate package g+a.m-m0a\n");
  EXPECT_EQ(r.status, 1);
}

// A second version and a second release of a provider: a flat repository
// whose Release file names its suite and codename.
//   prov 2.0-1, 1.0-1   (main repository)       Provides: virt-multi
//   prov 1.5-1          (suite teststable, codename testcode) Provides: virt-multi
//   solo 1.0-1
class AptVersionsTest : public AptE2eTest {
 protected:
  static void SetUpTestSuite() {
    fx_ = new AptFixture(
        "Package: prov\nVersion: 2.0-1\nArchitecture: amd64\nProvides: virt-multi\nDescription: new\n\n"
        "Package: prov\nVersion: 1.0-1\nArchitecture: amd64\nProvides: virt-multi\nDescription: old\n\n"
        "Package: solo\nVersion: 1.0-1\nArchitecture: amd64\nDescription: alone\n");
    if (fx_->ok())
      fx_->AddRelease("second",
                      "Package: prov\nVersion: 1.5-1\nArchitecture: amd64\nProvides: virt-multi\n"
                      "Description: in the second release\n",
                      "teststable", "testcode");
  }
};

// The expectations below rely on apt listing a provider's versions in an
// order that does not put its candidate first.
TEST_F(AptVersionsTest, ProviderIsListedFirstAtAnOlderVersion) {
  EXPECT_EQ(Combined(Pipeline("virt-multi")), "prov 1.5-1 (= )\n");
  const std::string policy = Combined("apt-cache policy prov");
  EXPECT_NE(policy.find("Candidate: 2.0-1\n"), std::string::npos) << policy;
  EXPECT_NE(Combined(kListArgs + " solo prov=9.9").find("N: Version '9.9' for 'prov' was not found\n"),
            std::string::npos);
}

// A version or release that does not exist fails the run, with apt's notice;
// one that exists pins that version; a virtual name's provider is pinned at
// its candidate, as when it is asked for by its own name.
TEST_F(AptVersionsTest, VersionsAndReleases) {
  const struct {
    Args names;
    std::string out, err;
  } cases[] = {
      {{"prov"}, "prov=2.0-1\n", ""},
      {{"prov=1.0-1"}, "prov=1.0-1\n", ""},
      {{"prov/teststable"}, "prov=1.5-1\n", ""},
      {{"prov/testcode", "solo"}, "prov=1.5-1 solo=1.0-1\n", ""},
      {{"prov:amd64=1.0-1"}, "prov=1.0-1\n", ""},
      {{"prov=9.9"}, "", kListFailed + "N: Version '9.9' for 'prov' was not found\n"},
      {{"solo", "prov=9.9"}, "", kListFailed + "N: Version '9.9' for 'prov' was not found\n"},
      {{"prov/nosuchrelease"}, "", kListFailed + "N: Release 'nosuchrelease' for 'prov' was not found\n"},
      {{"solo", "prov/nosuchrelease"}, "", kListFailed + "N: Release 'nosuchrelease' for 'prov' was not found\n"},
      {{"prov=9.9", "prov/nosuchrelease"},
       "",
       "Package names 'prov=9.9' and 'prov/nosuchrelease' ask for package 'prov' at different versions or "
       "releases: give each package once.\n"},
      {{"prov", "prov:amd64=1.0-1"},
       "",
       "Package names 'prov' and 'prov:amd64=1.0-1' ask for package 'prov' at different versions or "
       "releases: give each package once.\n"},
      {{"prov:amd64", "prov"}, "prov=2.0-1 prov=2.0-1\n", ""},
      {{"virt-multi"}, "prov=2.0-1\n", ""},
      {{"virt-multi", "prov", "solo"}, "prov=2.0-1 prov=2.0-1 solo=1.0-1\n", ""},
      {{"virt-multi:amd64"}, "prov=2.0-1\n", ""},
  };
  for (const auto& [names, out, err] : cases) {
    std::string label;
    for (const std::string& n : names) label += n + " ";
    SCOPED_TRACE(label);
    TempDir dir;
    Args args = {"normalized-list"};
    args.insert(args.end(), names.begin(), names.end());
    Result r = RunIn(dir, args, AptEnv());
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, err.empty() ? 0 : 1);
  }
}

// The provider's version comes from one more listing, of the providers
// each once in the order met, recorded like the others and replayed.
TEST_F(AptVersionsTest, ProviderListingIsRecordedAndReplayed) {
  TempDir live;
  Result r = RunIn(live, {"-debug", "normalized-list", "virt-multi", "solo", "virt-multi"}, AptEnv());
  ASSERT_EQ(r.out, "prov=2.0-1 prov=2.0-1 solo=1.0-1\n");
  const std::string log = harness::ReadFile(live / "brimlet.log");
  std::vector<std::string> cmds;
  for (size_t at = log.find("\n \"Cmd\": \""); at != std::string::npos; at = log.find("\n \"Cmd\": \"", at + 1))
    cmds.push_back(log.substr(at + 10, log.find("\",\n", at) - at - 10));
  const std::string pipeline = "bash -c apt-cache showpkg virt-multi | grep -A 1 \\\"Reverse Provides\\\" | tail -1";
  EXPECT_EQ(cmds, (Args{kListArgs + " virt-multi solo virt-multi", pipeline, pipeline, kListArgs + " prov"}));

  TempDir elsewhere;
  Options opts;
  opts.unsetenv = {"APT_CONFIG"};
  opts.setenv = {"PATH=" + elsewhere.path()};
  Result replayed = RunIn(
      elsewhere, {"-replayfile", live / "brimlet.log", "normalized-list", "virt-multi", "solo", "virt-multi"}, opts);
  EXPECT_EQ(replayed.out, r.out);
  EXPECT_EQ(replayed.err, "");
  EXPECT_EQ(replayed.status, 0);
}

// apt's other notices, such as the one about a sources file it skips,
// stand in the same paragraph as the notices the program reads.
class AptOtherNoticesTest : public AptE2eTest {
 protected:
  static void SetUpTestSuite() {
    fx_ = new AptFixture();
    fx_->Write("etc/apt/sources.list.d/old-mirror.list.off", "deb [trusted=yes] file:/nowhere ./\n");
  }
};

TEST_F(AptOtherNoticesTest, AreIgnored) {
  ASSERT_NE(Combined(kListArgs + " virt-many").find("N: Ignoring file 'old-mirror.list.off' in directory '"),
            std::string::npos);
  TempDir dir;
  Result r = RunIn(dir, {"normalized-list", "virt-many", "alpha"}, AptEnv());
  EXPECT_EQ(r.out, "alpha=1.0-1 delta=0.9-1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = RunIn(dir, {"normalized-list", "virt-many", "alpha", "nosuch"}, AptEnv());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kListFailed + "N: Unable to locate package nosuch\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
