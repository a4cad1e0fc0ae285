// The private apt root against the real apt, over a local archive laid out
// as Debian's: each release's, stamp's and architecture's versions, the
// kept lists, the minimal installed set and the failures.
#include "apt_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apt.h"
#include "install.h"
#include "local_archive_testutil.h"
#include "process.h"
#include "process_testutil.h"
#include "rounds_executor_testutil.h"
#include "run_root.h"

namespace brimlet {
namespace {

constexpr std::string_view kEarly = "20240101T000000Z";
constexpr std::string_view kLate = "20240601T000000Z";

// Passes every command on and counts them by command line.
class CountingExecutor : public Executor {
 public:
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    ++counts[CmdLine(name, args)];
    return live_.Exec(name, args);
  }
  void UseAptConfig(const std::string& config) override { live_.UseAptConfig(config); }
  int Count(const Command& c) const {
    auto it = counts.find(CmdLine(c.name, c.args));
    return it == counts.end() ? 0 : it->second;
  }
  std::map<std::string, int> counts;

 private:
  BinExecutor live_{1};
};

// Two releases, two stamps of bookworm where hello's version differs, and
// an i386 package; libc6 is required, so the minimal set holds it.
class AptRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SearchPath("apt-get") || !SearchPath("sha256sum")) GTEST_SKIP() << "apt-get or sha256sum missing";
    const auto bookworm = [](const std::string& hello) {
      return std::map<std::string, std::string>{
          {"amd64", ArchiveStanza("hello", hello, "amd64") + RequiredStanza("libc6", "2.36-9", "amd64") +
                        ArchiveStanza("base-files", "12.4", "amd64", "Essential: yes\n") +
                        ArchiveStanza("tool", "1.0-1", "amd64", "Depends: libc6, helper\n") +
                        ArchiveStanza("helper", "1.0-1", "amd64", "Depends: libc6 (>= 2.36)\n")},
          {"i386", ArchiveStanza("libfoo", "1.0-1", "i386") + RequiredStanza("libc6", "2.36-9", "i386")}};
    };
    archive_.AddSuite("debian", "bookworm", bookworm("2.10-3"));
    archive_.AddSuite("debian", "bookworm-updates", {});
    archive_.AddSuite("debian-security", "bookworm-security", {});
    archive_.AddSuite(
        "debian", "trixie",
        {{"amd64", ArchiveStanza("hello", "2.10-5", "amd64") + RequiredStanza("libc6", "2.41-6", "amd64")}});
    archive_.AddSuite("debian", "trixie-updates", {});
    archive_.AddSuite("debian-security", "trixie-security", {});
    for (const auto& [stamp, hello] : {std::pair{kEarly, "2.10-2"}, std::pair{kLate, "2.10-3"}}) {
      const std::string at = "/" + std::string(stamp);
      archive_.AddSuite("snapshot/debian" + at, "bookworm", bookworm(hello));
      archive_.AddSuite("snapshot/debian" + at, "bookworm-updates", {});
      archive_.AddSuite("snapshot/debian-security" + at, "bookworm-security", {});
    }
    vars_.Set("BRIMLET_DEBIAN_MIRROR", "[trusted=yes] " + archive_.Uri("debian"));
    vars_.Set("BRIMLET_DEBIAN_SECURITY_MIRROR", "[trusted=yes] " + archive_.Uri("debian-security"));
    vars_.Set("BRIMLET_DEBIAN_SNAPSHOT", "[trusted=yes] " + archive_.Uri("snapshot"));
    vars_.Set("TMPDIR", scratch_.path());
    // The machine's apt, for the runs that ask it.
    vars_.Set("APT_CONFIG", scratch_.Write("machine.conf", MachineAptConfig(scratch_)));
    machineConfig_ = std::getenv("APT_CONFIG");
  }

  RootOptions options() {
    RootOptions o;
    o.useConfig = [this](const std::string& config) { vars_.Set("APT_CONFIG", config); };
    o.cacheHome = cache_.path();
    return o;
  }

  // Makes the root, runs what with it, and gives the machine's apt back.
  template <typename F>
  void withRoot(CountingExecutor& executor, const ArchiveRequest& request, F&& what) {
    Expected<std::optional<AptRoot>> root = MakeAptRoot(executor, request, options());
    ASSERT_TRUE(root.has_value()) << root.error().message;
    ASSERT_TRUE(root->has_value());
    struct stat st;
    ASSERT_EQ(stat((*root)->Directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    what();
    const std::string dir = (*root)->Directory();
    root->reset();
    EXPECT_FALSE(std::filesystem::exists(dir));
    vars_.Set("APT_CONFIG", machineConfig_);
  }

  std::string line(CountingExecutor& executor, const std::vector<std::string>& names) {
    Expected<AptPackages> pkgs = GetAptPackages(executor, names);
    return pkgs ? pkgs->Serialize() : "failed: " + pkgs.error().message;
  }

  size_t keptRoots() const {
    const std::filesystem::path roots = std::filesystem::path(cache_.path()) / "brimlet/roots";
    if (!std::filesystem::exists(roots)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(roots), {}));
  }

  LocalArchive archive_;
  TempDir scratch_;
  TempDir cache_;
  Variables vars_;
  std::string machineConfig_;
};

const Release kBookworm{Distribution::kDebian, "bookworm"};
const Release kTrixie{Distribution::kDebian, "trixie"};

TEST_F(AptRootTest, EachReleaseStampAndArchitectureGivesItsVersions) {
  struct Case {
    ArchiveRequest request;
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {{kBookworm, {"amd64"}, "", false}, {"hello"}, "hello=2.10-3"},
      {{kTrixie, {"amd64"}, "", false}, {"hello", "libc6"}, "hello=2.10-5 libc6=2.41-6"},
      {{kBookworm, {"amd64"}, std::string(kEarly), false}, {"hello"}, "hello=2.10-2"},
      {{kBookworm, {"amd64"}, std::string(kLate), false}, {"hello"}, "hello=2.10-3"},
      {{kBookworm, {"amd64", "i386"}, "", false}, {"hello", "libfoo:i386"}, "hello=2.10-3 libfoo=1.0-1"},
      // The machine's architectures when none are given: amd64 alone, no libfoo.
      {{kBookworm, {}, "", false}, {"libfoo:i386"}, "failed"},
  };
  for (const Case& c : cases) {
    CountingExecutor executor;
    withRoot(executor, c.request, [&] {
      const std::string got = line(executor, c.names);
      EXPECT_EQ(c.want == "failed" ? got.substr(0, 6) : got, c.want) << got;
    });
  }
}

TEST_F(AptRootTest, KeptSnapshotListsAreNeverFetchedAgainLiveOnesAre) {
  struct Case {
    std::string stamp;
    int secondUpdates;
  };
  for (const Case& c : {Case{std::string(kEarly), 0}, Case{"", 1}}) {
    for (int run = 0; run < 2; ++run) {
      CountingExecutor executor;
      withRoot(executor, {kBookworm, {"amd64"}, c.stamp, false},
               [&] { EXPECT_EQ(line(executor, {"hello"}), c.stamp.empty() ? "hello=2.10-3" : "hello=2.10-2"); });
      EXPECT_EQ(executor.Count(RootUpdateCommand()), run == 0 ? 1 : c.secondUpdates) << c.stamp << run;
      // The minimal set is made again only from changed lists.
      EXPECT_EQ(executor.Count(RootAvailableCommand()), run == 0 ? 1 : 0) << c.stamp << run;
      EXPECT_EQ(executor.Count(MachineAptQuery()), 0);
    }
  }
  EXPECT_EQ(keptRoots(), 2u);
}

TEST_F(AptRootTest, LiveListsFollowTheArchive) {
  for (const std::string hello : {"2.10-3", "2.10-4"}) {
    if (hello != "2.10-3") {
      archive_.AddSuite("debian", "bookworm", {{"amd64", ArchiveStanza("hello", hello, "amd64")}});
      // Later than the first copy by more than the second that apt compares.
      const std::filesystem::path release = archive_.path() + "/debian/dists/bookworm/Release";
      std::filesystem::last_write_time(release, std::filesystem::last_write_time(release) + std::chrono::minutes(1));
    }
    CountingExecutor executor;
    withRoot(executor, {kBookworm, {"amd64"}, "", false},
             [&] { EXPECT_EQ(line(executor, {"hello"}), "hello=" + hello); });
    EXPECT_EQ(executor.Count(RootAvailableCommand()), 1);
  }
}

TEST_F(AptRootTest, AFewRootsAreKeptTheOnesUsedLast) {
  const auto now = std::filesystem::file_time_type::clock::now();
  // The entries but this run's own, which is named for its sources.
  size_t total = 0;
  const auto entries = [&] {
    std::vector<std::string> names;
    total = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache_ / "brimlet/roots")) {
      ++total;
      if (e.path().filename().string().size() != 16) names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // Entries used 2 to 7 hours ago: the three used last stay beside this run's.
  for (int hours = 2; hours < 8; ++hours)
    std::filesystem::last_write_time(cache_.Mkdir("brimlet/roots/old" + std::to_string(hours)),
                                     now - std::chrono::hours(hours));
  CountingExecutor executor;
  withRoot(executor, {kBookworm, {"amd64"}, "", false}, [] {});
  EXPECT_EQ(entries(), (std::vector<std::string>{"old2", "old3", "old4"}));
  EXPECT_EQ(total, kKeptRoots);

  // Entries used within the hour may be in use by other runs: none goes.
  for (int minutes = 1; minutes <= 4; ++minutes)
    std::filesystem::last_write_time(cache_.Mkdir("brimlet/roots/beside" + std::to_string(minutes)),
                                     now - std::chrono::minutes(minutes));
  withRoot(executor, {kBookworm, {"amd64"}, "", false}, [] {});
  EXPECT_EQ(entries(), (std::vector<std::string>{"beside1", "beside2", "beside3", "beside4"}));
  EXPECT_EQ(total, kKeptRoots + 1);
}

TEST_F(AptRootTest, InstallListAddsWhatTheMinimalSystemLacks) {
  CountingExecutor executor;
  withRoot(executor, {kBookworm, {"amd64"}, "", false}, [&] {
    // libc6 (required) and base-files (essential) are installed already.
    Expected<AptPackages> pkgs = GetInstallList(executor, {"tool"}, false);
    ASSERT_TRUE(pkgs.has_value()) << pkgs.error().message;
    EXPECT_EQ(pkgs->Serialize(), "helper=1.0-1 tool=1.0-1");
  });
}

TEST_F(AptRootTest, FailedUpdateFailsWithAptsWordsAndKeepsNothing) {
  CountingExecutor executor;
  Expected<std::optional<AptRoot>> root =
      MakeAptRoot(executor, ArchiveRequest{kBookworm, {"amd64"}, "20200101T000000Z", false}, options());
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(root.error().message.starts_with(
      "Error encountered running apt-get --quiet=1 --error-on=any update\nExited with status code 100"))
      << root.error().message;
  EXPECT_NE(root.error().message.find("snapshot/debian/20200101T000000Z"), std::string::npos);
  EXPECT_EQ(keptRoots(), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch_.path()), {}), 1);  // machine.conf alone
}

TEST_F(AptRootTest, WithoutCacheDirectoryEveryRunFetches) {
  RootOptions o = options();
  o.cacheHome = scratch_.Write("not-a-directory", "");
  for (int run = 0; run < 2; ++run) {
    CountingExecutor executor;
    Expected<std::optional<AptRoot>> root =
        MakeAptRoot(executor, ArchiveRequest{kBookworm, {"amd64"}, std::string(kEarly), false}, o);
    ASSERT_TRUE(root.has_value() && root->has_value()) << (root ? "" : root.error().message);
    EXPECT_EQ(line(executor, {"hello"}), "hello=2.10-2");
    EXPECT_EQ(executor.Count(RootUpdateCommand()), 1);
    vars_.Set("APT_CONFIG", machineConfig_);
  }
}

TEST_F(AptRootTest, SnapshotAloneMovesTheMachinesDebianSources) {
  archive_.AddSuite("other", "stable", {{"amd64", ArchiveStanza("extra", "9.9", "amd64")}}, {"amd64"});
  scratch_.Write("machine.list", "deb [trusted=yes] " + archive_.Uri("debian") + " bookworm main\n");
  scratch_.Write("parts/other.sources",
                 "Types: deb\nURIs: " + archive_.Uri("other") + "\nSuites: stable\nComponents: main\nTrusted: yes\n");
  CountingExecutor executor;
  withRoot(executor, {std::nullopt, {}, std::string(kEarly), false}, [&] {
    EXPECT_EQ(line(executor, {"extra", "hello"}), "extra=9.9 hello=2.10-2");
  });
  EXPECT_EQ(executor.Count(MachineAptQuery()), 1);
}

TEST_F(AptRootTest, MissingKeyringNamesItsPackage) {
  const Keyring keyring = ArchiveKeyring(Distribution::kUbuntu);
  if (std::filesystem::exists(keyring.path)) GTEST_SKIP() << keyring.path << " is installed";
  CountingExecutor executor;
  Expected<std::optional<AptRoot>> root =
      MakeAptRoot(executor, ArchiveRequest{Release{Distribution::kUbuntu, "noble"}, {"amd64"}, "", false}, options());
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message,
            "The archive keyring /usr/share/keyrings/ubuntu-archive-keyring.gpg is missing (no such file or "
            "directory): install the package ubuntu-keyring.");
  EXPECT_TRUE(executor.counts.empty());
}

// A TMPDIR that other users may write and that is not sticky: one of them
// could put a directory of theirs in the root's place, whose configuration
// apt would take. The run fails before anything is made or run.
TEST_F(AptRootTest, NoRootWhereAnotherUserCouldReplaceIt) {
  const std::string open = scratch_.Mkdir("open");
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const testenv::ScopedEnv tmpdir("TMPDIR", open);
  CountingExecutor executor;
  Expected<std::optional<AptRoot>> root =
      MakeAptRoot(executor, ArchiveRequest{kBookworm, {"amd64"}, "", false}, options());
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message, "Unable to make a private apt root: " + open +
                                      " is writable by other users and not sticky: they could replace what is made "
                                      "there");
  EXPECT_TRUE(executor.counts.empty());
  EXPECT_TRUE(std::filesystem::is_empty(open));
}

TEST_F(AptRootTest, ARunSwitchesBetweenItsRootsAndMakesEachOnce) {
  // The run's roots keep their lists in the user's cache directory: the
  // test's own, not the user's.
  const testenv::ScopedEnv cacheHome("XDG_CACHE_HOME", cache_.path());
  CountingExecutor executor;
  std::vector<std::string> configs;
  {
    RunRoots roots(true);
    struct Step {
      Release release;
      std::string hello;
      int updates;  // the run's updates so far
    };
    for (const Step& step : {Step{kBookworm, "2.10-3", 1}, Step{kTrixie, "2.10-5", 2}, Step{kBookworm, "2.10-3", 2}}) {
      Expected<std::string> config = roots.Use(executor, {step.release, {"amd64"}, "", false});
      ASSERT_TRUE(config.has_value()) << config.error().message;
      configs.push_back(*config);
      EXPECT_EQ(line(executor, {"hello"}), "hello=" + step.hello) << step.release.codename;
      EXPECT_EQ(executor.Count(RootUpdateCommand()), step.updates);
    }
    EXPECT_EQ(configs.front(), configs.back());
    EXPECT_NE(configs.front(), configs[1]);
    for (const std::string& config : configs) EXPECT_TRUE(std::filesystem::exists(config));
  }
  executor.UseAptConfig("");
  for (const std::string& config : configs) EXPECT_FALSE(std::filesystem::exists(config));
}

// Roots made together: each round runs the next command of every root at
// once (the updates, then the minimal sets), except two on the same kept
// lists, which wait for each other; a root that cannot be made fails
// alone, with apt's words; each made root answers for its own archive.
TEST_F(AptRootTest, RootsMadeTogetherRunTheirUpdatesSideBySide) {
  const std::string update = CmdLine(RootUpdateCommand().name, RootUpdateCommand().args);
  const std::string available = CmdLine(RootAvailableCommand().name, RootAvailableCommand().args);
  const std::vector<ArchiveRequest> requests = {
      {kBookworm, {"amd64"}, "", false},
      {kTrixie, {"amd64"}, "", false},
      {kBookworm, {"amd64"}, std::string(kEarly), false},
      {kBookworm, {"amd64"}, "20200101T000000Z", false},  // no such snapshot
      {kBookworm, {"amd64"}, std::string(kEarly), true},  // the same lists as the third
  };
  RoundsExecutor executor;
  std::vector<Expected<std::optional<AptRoot>>> roots = MakeAptRoots(executor, requests, options());
  ASSERT_EQ(roots.size(), requests.size());
  const std::vector<std::vector<std::string>> rounds = {
      {update, update, update, update},
      {available, available, available},
      {update},
      {available},
  };
  EXPECT_EQ(executor.rounds, rounds);
  ASSERT_FALSE(roots[3]);
  EXPECT_TRUE(roots[3].error().message.starts_with("Error encountered running " + update)) << roots[3].error().message;
  const char* want[] = {"hello=2.10-3", "hello=2.10-5", "hello=2.10-2", nullptr, "hello=2.10-2"};
  std::vector<std::string> dirs;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (want[i] == nullptr) continue;
    SCOPED_TRACE(i);
    ASSERT_TRUE(roots[i]) << roots[i].error().message;
    ASSERT_TRUE(roots[i]->has_value());
    vars_.Set("APT_CONFIG", (*roots[i])->ConfigPath());
    Expected<AptPackages> pkgs = GetAptPackages(executor, {"hello"});
    EXPECT_EQ(pkgs ? pkgs->Serialize() : pkgs.error().message, want[i]);
    dirs.push_back((*roots[i])->Directory());
  }
  vars_.Set("APT_CONFIG", machineConfig_);
  roots.clear();
  for (const std::string& dir : dirs) EXPECT_FALSE(std::filesystem::exists(dir));
}

// Answers from a table; an unknown command line is a failure, as in a replay.
class TableExecutor : public Executor {
 public:
  std::map<std::string, Execution> answers;
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    auto it = answers.find(CmdLine(name, args));
    if (it == answers.end()) return Fail("unknown command " + CmdLine(name, args));
    return std::make_shared<const Execution>(it->second);
  }
};

TEST(AptRootReplay, AnswersTheUpdateWhereTheRecordingHasOne) {
  const Command update = RootUpdateCommand();
  const std::string cmd = CmdLine(update.name, update.args);
  RootOptions o;
  o.live = false;
  const ArchiveRequest request{Release{Distribution::kDebian, "bookworm"}, {"amd64"}, "", false};
  TableExecutor executor;
  // Recorded with kept lists: no update to answer.
  Expected<std::optional<AptRoot>> kept = MakeAptRoot(executor, request, o);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->has_value());
  executor.answers[cmd] = Execution{cmd, "E: Failed to fetch\n", 100};
  Expected<std::optional<AptRoot>> failed = MakeAptRoot(executor, request, o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, *Execution(executor.answers[cmd]).Error());
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// A replay answers from one archive at most: a second would get the first's
// answers under the same command lines. A live run may use any number.
TEST(RunRoots, AReplayAnswersFromOneArchiveOnly) {
  RunRoots replay(false);
  EXPECT_TRUE(replay.Answering("debian trixie").has_value());
  EXPECT_TRUE(replay.Answering("debian trixie").has_value());
  Expected<void> second = replay.Answering("ubuntu noble");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message,
            "this recording cannot be replayed: its run asked apt of two archives (debian trixie, ubuntu noble), and "
            "a recording holds one answer for each command line; record it with -release, which pins every stage from "
            "one");
  EXPECT_TRUE(second.error().line);

  RunRoots live(true);
  for (const char* archive : {"this machine's apt", "debian trixie", "ubuntu noble"})
    EXPECT_TRUE(live.Answering(archive).has_value()) << archive;
}

}  // namespace
}  // namespace brimlet
