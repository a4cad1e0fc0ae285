// install-list against the real apt-get over a hermetic dependency graph:
// the line for each kind of dependency, the same line or report replayed
// from a recording where no apt exists, and apt-get's simulation taking
// every line whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apt_e2e.h"

namespace {

using namespace apt_e2e;

const std::string kSimulate = "apt-get --simulate --quiet=1 install";

class InstallListTest : public AptE2eTest {
 protected:
  static void SetUpTestSuite() {
    fx_ = new AptFixture(harness::GraphPackages());
    fx_->SetStatus(harness::GraphStatus());
  }

  // apt-get's failure as the program reports it: the command, its status and its output.
  static std::string AptFailure(const std::string& pins) {
    const std::string cmd = kSimulate + " " + pins;
    return "Error encountered running " + cmd + "\nExited with status code 100; see combined std[out,err] below:\n" +
           Combined(cmd + " || true");
  }
};
const std::string kHeldBroken = "E: Unable to correct problems, you have held broken packages.\n";

struct InstallCase {
  std::string name;
  Args args;              // after "install-list"
  std::string out;        // the line; empty for a failure
  std::string pins;       // for a failure of apt-get: the pins it was given
  std::string err;        // for any other failure: the report
  std::string warn = "";  // for a line: what standard error holds, its warnings
};

const std::string kRemovesReplaced = "brimlet: warning: installing this line would remove these packages: replaced\n";
const std::string kLocalOnly =
    "brimlet: warning: local-only=2.0-1: only this machine's installed package has this version; no "
    "configured archive can deliver it\n";

std::vector<InstallCase> Cases() {
  return {
      {"a chain, its end upgraded", {"chain-a"}, "chain-a=1.0-1 chain-b=2.0-1 chain-c=1:3.0-1\n", "", ""},
      {"a diamond brings its base once",
       {"diamond-top"},
       "diamond-base=0.5-2 diamond-left=1.0-1 diamond-right=1.0-1 diamond-top=1.0-1\n",
       "",
       ""},
      {"an alternative takes the first", {"alt-user"}, "alt-first=1.0-1 alt-user=1.0-1\n", "", ""},
      {"recommends follow apt's configuration", {"rec-top"}, "rec-extra=1.0-1 rec-top=1.0-1\n", "", ""},
      {"a virtual dependency brings its provider", {"virt-user"}, "virt-prov=4.2-1 virt-user=1.0-1\n", "", ""},
      {"a virtual name given is its provider", {"virt-dep"}, "virt-prov=4.2-1\n", "", ""},
      {"an installed end of a chain alone is upgraded", {"chain-c"}, "chain-c=1:3.0-1\n", "", ""},
      {"a name installed at its candidate keeps its pin", {"done"}, "done=1.0-1\n", "", ""},
      {"beside others, it stays", {"done", "alt-second"}, "alt-second=1.0-1 done=1.0-1\n", "", ""},
      {"a name pinned and installed comes once", {"chain-c", "chain-b"}, "chain-b=2.0-1 chain-c=1:3.0-1\n", "", ""},
      {"a conflict with an installed package removes it, with a warning",
       {"replacer"},
       "replacer=1.0-1\n",
       "",
       "",
       kRemovesReplaced},
      {"a version only installed here, with a warning",
       {"local-only", "done"},
       "done=1.0-1 local-only=2.0-1\n",
       "",
       "",
       kLocalOnly},
      {"two names, one closure",
       {"rec-top", "chain-b", "alt-user"},
       "alt-first=1.0-1 alt-user=1.0-1 chain-b=2.0-1 chain-c=1:3.0-1 rec-extra=1.0-1 rec-top=1.0-1\n",
       "",
       ""},
      {"a pinned version is kept", {"chain-c=1:3.0-1"}, "chain-c=1:3.0-1\n", "", ""},
      {"a conflict is apt's failure", {"conf-a", "conf-b"}, "", "conf-a=1.0-1 conf-b=1.0-1", ""},
      {"a held package is apt's failure", {"held-user"}, "", "held-user=1.0-1", ""},
      {"an unknown name fails as normalized-list does",
       {"chain-a", "nosuch"},
       "",
       "",
       kListFailed + "N: Unable to locate package nosuch\n"},
  };
}

Args InstallArgs(const Args& flags, const Args& names) {
  Args args = flags;
  args.push_back("install-list");
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

TEST_F(InstallListTest, LineForEachKindOfDependency) {
  for (const InstallCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Result r = RunIn(dir, InstallArgs({}, c.args), AptEnv());
    EXPECT_EQ(r.out, c.out);
    if (!c.out.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, c.warn);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.pins.empty() ? c.err : AptFailure(c.pins));
      if (!c.pins.empty()) {
        EXPECT_TRUE(r.err.ends_with(kHeldBroken)) << r.err;
      }
    }
  }
}

TEST_F(InstallListTest, WithoutRecommends) {
  const std::pair<Args, std::string> cases[] = {
      {{"-no-install-recommends"}, "rec-top=1.0-1\n"},
      {{"--no-install-recommends=true"}, "rec-top=1.0-1\n"},
      {{"-no-install-recommends=false"}, "rec-extra=1.0-1 rec-top=1.0-1\n"},
  };
  for (const auto& [flags, out] : cases) {
    TempDir dir;
    Result r = RunIn(dir, InstallArgs(flags, {"rec-top"}), AptEnv());
    EXPECT_EQ(r.status, 0) << flags[0];
    EXPECT_EQ(r.out, out) << flags[0];
    EXPECT_EQ(r.err, "") << flags[0];
  }
}

// The line is the whole install: apt-get's simulation takes it and would
// install exactly its packages, at its versions, and nothing else.
TEST_F(InstallListTest, AptGetTakesEveryLineWhole) {
  for (const InstallCase& c : Cases()) {
    if (c.out.empty()) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    Result r = RunIn(dir, InstallArgs({}, c.args), AptEnv());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string line = r.out.substr(0, r.out.size() - 1);
    const std::string answer = Combined("apt-get install --simulate " + line);
    EXPECT_EQ(answer.find("E: "), std::string::npos) << answer;
    std::set<std::string> want, installed;
    std::istringstream pins(line);
    for (std::string pin; pins >> pin;) want.insert(pin);
    std::istringstream lines(answer);
    const std::string newest = " is already the newest version (";
    for (std::string l; std::getline(lines, l);) {
      // A pin already installed stays on the line; apt-get says so.
      if (size_t at = l.find(newest); at != std::string::npos && l.ends_with(").")) {
        installed.insert(l.substr(0, at) + "=" + l.substr(at + newest.size(), l.size() - at - newest.size() - 2));
        continue;
      }
      if (!l.starts_with("Inst ")) continue;
      std::istringstream words(l.substr(5));
      std::string name, word;
      words >> name >> word;
      if (word.starts_with("[")) words >> word;
      installed.insert(name + "=" + word.substr(1));
    }
    EXPECT_EQ(installed, want) << answer;
  }
}

// normalized-list warns of a version only installed here as install-list
// does, and a replay gives the same warning.
TEST_F(InstallListTest, NormalizedListWarnsOfAVersionOnlyInstalledHere) {
  TempDir live;
  Result r = RunIn(live, {"-debug", "normalized-list", "local-only", "done"}, AptEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done=1.0-1 local-only=2.0-1\n");
  EXPECT_EQ(r.err, kLocalOnly);
  TempDir elsewhere;
  Options opts;
  opts.unsetenv = {"APT_CONFIG"};
  Result replayed =
      RunIn(elsewhere, {"-replayfile", live / "brimlet.log", "normalized-list", "local-only", "done"}, opts);
  EXPECT_EQ(replayed.status, 0);
  EXPECT_EQ(replayed.out, r.out);
  EXPECT_EQ(replayed.err, kLocalOnly);
}

// Names refused before anything runs: a flag after the command, and one
// package asked for in two ways, the native architecture's ":ARCH" (this
// machine's, or -arch's first) being the name without one.
TEST_F(InstallListTest, RefusedBeforeAnythingRuns) {
  const std::string twice = "' ask for package 'done' at different versions or releases: give each package once.\n";
  const struct {
    Args flags, names;
    std::string err;
  } cases[] = {
      {{},
       {"rec-top", "--no-install-recommends"},
       "Invalid package name '--no-install-recommends': a package name cannot begin with '-'. It is the "
       "flag -no-install-recommends: flags go before the command.\n"},
      {{}, {"done", "done=1.0-1"}, "Package names 'done' and 'done=1.0-1" + twice},
      {{"-arch", "arm64"}, {"done", "done:arm64=1.0-1"}, "Package names 'done' and 'done:arm64=1.0-1" + twice},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Args flags = c.flags;
    flags.push_back("-debug");
    Result r = RunIn(dir, InstallArgs(flags, c.names), AptEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(harness::ReadFile(dir / "brimlet.log").find("EXECUTION-OBJ-START"), std::string::npos);
  }
  // The same name twice alike is one package, once on the line.
  TempDir dir;
  Result r = RunIn(dir, InstallArgs({}, {"done", "done"}), AptEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done=1.0-1\n");
}

// Each run recorded with -debug gives the same line or report replayed
// from its log elsewhere, with neither apt's configuration nor its programs.
TEST_F(InstallListTest, RecordedRunsReplayElsewhere) {
  for (const InstallCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir live;
    Result recorded = RunIn(live, InstallArgs({"-debug"}, c.args), AptEnv());
    EXPECT_EQ(recorded.out, c.out);
    const std::string log = harness::ReadFile(live / "brimlet.log");
    if (c.err.empty()) {
      EXPECT_NE(log.find("\"Cmd\": \"" + kSimulate + " "), std::string::npos) << log;
    }
    if (!c.out.empty()) {
      EXPECT_EQ(recorded.err, c.warn);
      // Each warning is an entry of the debug log too.
      if (!c.warn.empty()) {
        EXPECT_NE(log.find(" " + c.warn), std::string::npos) << log;
      }
    }

    TempDir elsewhere;
    elsewhere.Write("emptybin/.keep", "");
    Options opts;
    opts.unsetenv = {"APT_CONFIG"};
    opts.setenv = {"PATH=" + elsewhere / "emptybin"};
    Result replayed = RunIn(elsewhere, InstallArgs({"-replayfile", live / "brimlet.log"}, c.args), opts);
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(replayed.err, recorded.err);
    EXPECT_EQ(replayed.status, recorded.status);
  }
  // The switch is part of the command, so a recording without it does not answer it.
  TempDir live;
  ASSERT_EQ(RunIn(live, InstallArgs({"-debug"}, {"rec-top"}), AptEnv()).status, 0);
  TempDir elsewhere;
  Options opts;
  opts.unsetenv = {"APT_CONFIG"};
  Result replayed =
      RunIn(elsewhere, InstallArgs({"-no-install-recommends", "-replayfile", live / "brimlet.log"}, {"rec-top"}), opts);
  EXPECT_EQ(replayed.status, 1);
  EXPECT_EQ(replayed.out, "");
  EXPECT_NE(replayed.err.find(kSimulate), std::string::npos) << replayed.err;
}

// apt-get --simulate as root rewrites its planner log (Dir::Log::Planner)
// at every run; the program's apt-get runs leave it alone, where apt keeps
// its own cache and where it keeps none, and nothing is left in TMPDIR.
TEST_F(InstallListTest, ThePlannerLogIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "apt writes the planner log as root only";
  const std::string planner = "var/log/apt/eipp.log.xz", mark = "left alone\n";
  const std::string path = fx_->Write(planner, mark);
  // Without the program the log is rewritten: the checks below can fail.
  Combined(kSimulate + " chain-a");
  ASSERT_NE(harness::ReadFile(path), mark);
  TempDir conf;
  const std::string ownCache = conf.Write(
      "own.conf", "#include \"" + fx_->config() + "\";\nDir::Cache::pkgcache \"" + conf / "pkgcache.bin" + "\";\n");
  const Args cases[] = {{"install-list", "chain-a"}, {"-debug", "install-list", "virt-user", "alt-user"}};
  for (const Args& args : cases) {
    for (const std::string& config : {fx_->config(), ownCache}) {
      SCOPED_TRACE(args.back() + " with " + config);
      fx_->Write(planner, mark);
      TempDir run;
      Options opts = AptEnv();
      opts.setenv[0] = "APT_CONFIG=" + config;
      opts.setenv.push_back("TMPDIR=" + run.Mkdir("tmp"));
      const Result r = RunIn(run, args, opts);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(harness::ReadFile(path), mark);
      EXPECT_TRUE(std::filesystem::is_empty(run / "tmp"));
    }
  }
}

}  // namespace
