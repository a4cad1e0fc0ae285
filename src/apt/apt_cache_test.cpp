// apt's cache shared by a run, its pure part and its directory: apt-config's
// answer and the private configuration read and written exactly, the
// private directory made and removed safely.
#include "apt_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <algorithm>
#include <memory>
#include <sstream>

#include "apt_cache_testutil.h"
#include "launch.h"
#include "log.h"
#include "process.h"
#include "process_testutil.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

using namespace aptcachetest;

TEST(AptConfigAnswer, ReadsTheDirectoriesAndWhetherAptKeepsACache) {
  const struct {
    std::string name;
    std::string answer;
    std::optional<AptDirs> want;
  } cases[] = {
      {"a container image", "D='/'\nC='var/cache/apt'\nL='var/log/apt'\nP=''\n",
       AptDirs{"/", "var/cache/apt", "var/log/apt", false}},
      {"a hermetic root", "D='/srv/root/'\nC='/srv/cache'\nL='var/log/apt'\nP=''\n",
       AptDirs{"/srv/root/", "/srv/cache", "var/log/apt", false}},
      {"quotation marks as the shell writes them", "D='/it'\\''s/'\nC='a'\\'''\\''b'\nL='var/log/apt'\nP=''\n",
       AptDirs{"/it's/", "a''b", "var/log/apt", false}},
      {"an empty directory", "D=''\nC=''\nL='var/log/apt'\nP=''\n", AptDirs{"", "", "var/log/apt", false}},
      {"apt keeps its own cache", "D='/'\nC='var/cache/apt'\nL='var/log/apt'\nP='pkgcache.bin'\n",
       AptDirs{"/", "var/cache/apt", "var/log/apt", true}},
      {"RootDir moves every path", "D='/'\nC='var/cache/apt'\nL='var/log/apt'\nP=''\nR='/chroot'\n", std::nullopt},
      {"a warning before",
       "W: Unable to read /x - RealFileExists (2: No such file or directory)\n"
       "D='/'\nC='var/cache/apt'\nL='var/log/apt'\nP=''\n",
       std::nullopt},
      {"a warning after", "D='/'\nC='var/cache/apt'\nL='var/log/apt'\nP=''\nW: Unable to read /x\n", std::nullopt},
      {"no pkgcache line", "D='/'\nC='var/cache/apt'\nL='var/log/apt'\n", std::nullopt},
      {"no log line", "D='/'\nC='var/cache/apt'\nP=''\n", std::nullopt},
      {"lines out of order", "C='var/cache/apt'\nD='/'\nL='var/log/apt'\nP=''\n", std::nullopt},
      {"no final line feed", "D='/'\nC='var/cache/apt'\nL='var/log/apt'\nP=''", std::nullopt},
      {"an unended quotation", "D='/\nC='var/cache/apt'\nL='var/log/apt'\nP=''\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAptConfigAnswer(c.answer), c.want);
  }
}

TEST(AptConfigAnswer, TheQueryAsksForWhatTheReaderReads) {
  const Command q = AptConfigQuery();
  EXPECT_EQ(q.name, "apt-config");
  EXPECT_EQ(q.args, (std::vector<std::string>{"shell", "D", "Dir", "C", "Dir::Cache", "L", "Dir::Log", "P",
                                              "Dir::Cache::pkgcache", "R", "RootDir"}));
}

// The cache for apt-cache and apt-get, the planner log off for apt-get
// alone; without a cache file, the planner's lines only.
TEST(PrivateAptConfig, IncludesTheCallersFileFirstAndSetsOnlyTheCacheAndThePlanner) {
  const AptDirs dirs{"/", "var/cache/apt", "var/log/apt", false};
  const std::string planner =
      "Binary::apt-get::Dir::Log \"var/log/apt\";\n"
      "Binary::apt-get::Dir::Log::Planner \"\";\n";
  const std::string tail =
      "Binary::apt-cache::Dir \"/\";\n"
      "Binary::apt-cache::Dir::Cache \"var/cache/apt\";\n"
      "Binary::apt-cache::Dir::Cache::pkgcache \"/tmp/b/pkgcache.bin\";\n"
      "Binary::apt-cache::Dir::Cache::srcpkgcache \"\";\n"
      "Binary::apt-get::Dir \"/\";\n"
      "Binary::apt-get::Dir::Cache \"var/cache/apt\";\n"
      "Binary::apt-get::Dir::Cache::pkgcache \"/tmp/b/pkgcache.bin\";\n"
      "Binary::apt-get::Dir::Cache::srcpkgcache \"\";\n" +
      planner;
  EXPECT_EQ(PrivateAptConfig(dirs, "", "/tmp/b/pkgcache.bin"), tail);
  EXPECT_EQ(PrivateAptConfig(dirs, "/home/u/my apt;conf", "/tmp/b/pkgcache.bin"),
            "#include \"/home/u/my apt;conf\";\n" + tail);
  EXPECT_EQ(PrivateAptConfig(dirs, "/u.conf", ""), "#include \"/u.conf\";\nBinary::apt-get::Dir \"/\";\n" + planner);
}

TEST(PrivateAptConfig, RefusesWhatAptsSyntaxCannotHold) {
  for (const std::string& bad :
       {std::string("a\"b"), std::string("a\\b"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(PrivateAptConfig({bad, "c", "l", false}, "", "/t/p"), std::nullopt);
    EXPECT_EQ(PrivateAptConfig({"/", bad, "l", false}, "", "/t/p"), std::nullopt);
    EXPECT_EQ(PrivateAptConfig({"/", "c", bad, false}, "", ""), std::nullopt);
    EXPECT_EQ(PrivateAptConfig({"/", "c", "l", false}, "/u/" + bad, "/t/p"), std::nullopt);
    EXPECT_EQ(PrivateAptConfig({"/", "c", "l", false}, "", "/t/" + bad), std::nullopt);
  }
}

// A base is safe where no other user may replace an entry of any directory
// on its real path: owned by root or the program's user, and writable by
// no one else unless sticky.
TEST(SafeBase, RefusesADirectoryOthersMayReplaceEntriesOf) {
  TempDir base;
  const struct {
    std::string name;
    mode_t mode;
    bool safe;
  } cases[] = {
      {"private", 0700, true},
      {"shared for reading", 0755, true},
      {"writable by all, sticky", 01777, true},
      {"writable by all", 0777, false},
      {"writable by the group", 0775, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = base.Mkdir(std::to_string(c.mode));
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    // Below it, and through a link to it: the real path is what counts.
    const std::string below = dir + "/below";
    ASSERT_EQ(mkdir(below.c_str(), 0700), 0);
    const std::string link = base / ("link" + std::to_string(c.mode));
    ASSERT_EQ(symlink(below.c_str(), link.c_str()), 0);
    for (const std::string& path : {dir, below, link}) {
      Expected<std::string> got = SafeBase(path);
      EXPECT_EQ(got.has_value(), c.safe) << path;
      if (got) {
        EXPECT_EQ(*got, path == link ? below : path);
      } else {
        EXPECT_EQ(got.error().message,
                  dir + " is writable by other users and not sticky: they could replace what is made there");
      }
    }
  }
  // A base that is not there is the making's to fail on.
  Expected<std::string> missing = SafeBase(base / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, base / "missing");
}

TEST(PrivateDirectory, IsNewOwnedAndMode0700WhateverTheUmask) {
  TempDir base;
  const mode_t old = umask(0277);
  Expected<std::string> a = MakePrivateDirectory(base.path() + "/");
  Expected<std::string> b = MakePrivateDirectory(base.path());
  umask(old);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_NE(*a, *b);
  for (const std::string& dir : {*a, *b}) {
    EXPECT_TRUE(dir.starts_with(base.path() + "/brimlet-apt.")) << dir;
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  ASSERT_TRUE(WritePrivateFile(*a, "apt.conf", "x;\n").has_value());
  EXPECT_EQ(ReadAll(*a + "/apt.conf"), "x;\n");
  struct stat st;
  ASSERT_EQ(stat((*a + "/apt.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A name that exists is never written through, a link least of all.
  ASSERT_EQ(symlink("/etc/passwd", (*b + "/apt.conf").c_str()), 0);
  Expected<void> through = WritePrivateFile(*b, "apt.conf", "x;\n");
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().message, "open " + *b + "/apt.conf: file exists");
}

TEST(PrivateDirectory, FailsWithTheReasonWhereTheBaseIsUnusable) {
  TempDir base;
  base.Write("file", "");
  const struct {
    std::string base;
    std::string reason;
  } cases[] = {
      {base / "missing", "no such file or directory"},
      {base / "file", "not a directory"},
  };
  for (const auto& c : cases) {
    Expected<std::string> made = MakePrivateDirectory(c.base);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message, "mkdtemp " + c.base + "/brimlet-apt.XXXXXX: " + c.reason);
  }
  EXPECT_EQ(Entries(base.path()), std::vector<std::string>{"file"});
}

TEST(PrivateDirectory, RemovalTakesEveryEntryButFollowsNoLink) {
  TempDir base;
  Expected<std::string> dir = MakePrivateDirectory(base.path());
  ASSERT_TRUE(dir.has_value());
  // More entries than one listing buffer holds, as a cache build's leftovers would be.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(WritePrivateFile(*dir, "pkgcache.bin." + std::string(40, 'a') + std::to_string(i), "x").has_value());
  base.Write("outside/keep", "kept");
  ASSERT_EQ(symlink((base / "outside").c_str(), (*dir + "/link").c_str()), 0);
  // Subdirectories as deep as a private apt root's, one holding a link too.
  std::filesystem::create_directories(*dir + "/cache/archives/partial");
  ASSERT_TRUE(WritePrivateFile(*dir + "/cache/archives/partial", "part", "x").has_value());
  ASSERT_EQ(symlink((base / "outside").c_str(), (*dir + "/cache/link").c_str()), 0);
  RemovePrivateDirectory(dir->c_str());
  EXPECT_FALSE(std::filesystem::exists(*dir));
  EXPECT_EQ(ReadAll(base / "outside/keep"), "kept");

  // A link in place of the directory is neither followed nor removed.
  ASSERT_EQ(symlink((base / "outside").c_str(), (base / "alias").c_str()), 0);
  RemovePrivateDirectory((base / "alias").c_str());
  EXPECT_EQ(ReadAll(base / "outside/keep"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(base / "alias"));
}

}  // namespace
}  // namespace brimlet

// apt's cache shared by a run's executor: the first command writes it and
// the later ones read it, with fake apt programs that note what they saw;
// the variable that hands a child the private configuration.
namespace brimlet {
namespace {

using namespace aptcachetest;
using namespace testenv;

const std::string kNoCache = "D='/'\\nC='var/cache/apt'\\nL='var/log/apt'\\nP=''\\n";
const std::string kOwnCache = "D='/'\\nC='var/cache/apt'\\nL='var/log/apt'\\nP='pkgcache.bin'\\n";
const std::string kNotShared = " apt's cache is not shared by this run's apt runs, each builds its own: ";

// Fake apt programs on PATH. apt-config answers as apt would in a container
// image (or with a cache file, or not at all); apt-cache, handed a cache
// file that is not there, does what write does and then writes it, as apt
// writes its cache; every run notes its arguments, its APT_CONFIG and what
// that configuration's directory held at its start.
class SharedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", dir_.Mkdir("tmp"));
    path_ = std::make_unique<ScopedEnv>("PATH", dir_.Mkdir("bin") + ":" + kSystemPath);
    config_ = std::make_unique<ScopedEnv>("APT_CONFIG", dir_.Write("conf/user.conf", "Dir \"/\";\n"));
    AptConfig(kNoCache);
    AptCache("");
  }
  void TearDown() override { EXPECT_EQ(Entries(dir_ / "tmp"), std::vector<std::string>{}); }

  void AptConfig(const std::string& answer) {
    dir_.Script("bin/apt-config",
                "echo \"apt-config | ${APT_CONFIG:-}\" >> " + dir_ / "calls" + "\nprintf \"" + answer + "\"");
  }
  // write: what a run does before it writes the cache file.
  void AptCache(const std::string& write) {
    dir_.Script("bin/apt-cache",
                "d=$(dirname \"${APT_CONFIG:-/none}\")\n"
                "echo \"$* | ${APT_CONFIG:-} | $(ls \"$d\" 2>/dev/null | tr '\\n' ' ')\" >> " +
                    dir_ / "calls" +
                    "\n"
                    "cache=$(sed -n 's/^Binary::apt-cache::Dir::Cache::pkgcache \"\\(.*\\)\";$/\\1/p' "
                    "\"${APT_CONFIG:-/dev/null}\")\n"
                    "if [ -n \"$cache\" ] && [ ! -e \"$cache\" ]; then\n" +
                    write + "\n  echo built > \"$cache\"\nfi\necho \"out $*\"");
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(dir_ / "calls");
    return lines;
  }
  // Runs the commands in turn through an executor that shares the cache.
  void RunAll(const std::vector<Command>& commands, bool firstWrites = true, const std::string& base = "") {
    BinExecutor executor(4);
    if (!base.empty()) executor.UseAptConfig(base);
    executor.SetChildEnvironment(std::make_unique<SharedAptCache>(firstWrites));
    for (const Command& c : commands) {
      Expected<ExecutionPtr> ran = executor.Exec(c.name, c.args);
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
      EXPECT_EQ((*ran)->CombinedOut, "out " + c.args[0] + "\n");
    }
  }
  // The debug log of a run of the commands.
  std::string Logged(const std::vector<Command>& commands) {
    const std::string log = dir_ / "debug.log";
    EXPECT_TRUE(OpenLog(log, true));
    RunAll(commands);
    CloseLog();
    return ReadAll(log);
  }
  std::string User() const { return dir_ / "conf/user.conf"; }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> tmp_, path_, config_;
};

const Command kFirst{"apt-cache", {"first"}};
const Command kSecond{"apt-cache", {"second"}};
const Command kThird{"apt-cache", {"third"}};

// The first run is handed the private configuration and writes the cache;
// the later ones find it there. Without firstWrites the first runs as it
// always does, and the second writes it.
TEST_F(SharedCacheTest, LaterRunsReadTheCacheTheFirstWrote) {
  for (bool firstWrites : {true, false}) {
    SCOPED_TRACE(firstWrites);
    BinExecutor executor(4);
    executor.SetChildEnvironment(std::make_unique<SharedAptCache>(firstWrites));
    ASSERT_TRUE(executor.Exec(kFirst.name, kFirst.args).has_value());
    ASSERT_TRUE(executor.Exec(kSecond.name, kSecond.args).has_value());
    const std::vector<std::string> in = Entries(dir_ / "tmp");
    ASSERT_EQ(in.size(), 1u);
    const std::string dir = dir_ / ("tmp/" + in[0]);
    EXPECT_TRUE(
        ReadAll(dir + "/apt.conf").starts_with("#include \"" + User() + "\";\nBinary::apt-cache::Dir \"/\";\n"));
    EXPECT_EQ(ReadAll(dir + "/planner.conf"),
              "#include \"" + User() +
                  "\";\nBinary::apt-get::Dir \"/\";\nBinary::apt-get::Dir::Log \"var/log/apt\";\n"
                  "Binary::apt-get::Dir::Log::Planner \"\";\n");
    ASSERT_TRUE(executor.Exec(kThird.name, kThird.args).has_value());
    const std::string shared = dir + "/apt.conf";
    const std::vector<std::string> want =
        firstWrites
            ? std::vector<std::string>{"apt-config | " + User(), "first | " + shared + " | apt.conf planner.conf ",
                                       "second | " + shared + " | apt.conf pkgcache.bin planner.conf ",
                                       "third | " + shared + " | apt.conf pkgcache.bin planner.conf "}
            : std::vector<std::string>{"first | " + User() + " | user.conf ", "apt-config | " + User(),
                                       "second | " + shared + " | apt.conf planner.conf ",
                                       "third | " + shared + " | apt.conf pkgcache.bin planner.conf "};
    EXPECT_EQ(Calls(), want);
  }
}

// Where apt keeps its own cache, the children get a configuration of the
// planner's alone, one file and no directory; where apt-config cannot say,
// nothing is made and every run gets the caller's configuration.
TEST_F(SharedCacheTest, WhereAptKeepsItsOwnCacheThePlannersFileAloneAndWhereItCannotSayNothing) {
  AptConfig(kOwnCache);
  AptCache("echo built >> " + dir_ / "tmp/should-not");
  {
    BinExecutor executor(4);
    executor.SetChildEnvironment(std::make_unique<SharedAptCache>());
    ASSERT_TRUE(executor.Exec(kFirst.name, kFirst.args).has_value());
    const std::vector<std::string> in = Entries(dir_ / "tmp");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_TRUE(in[0].starts_with("brimlet-apt-conf.")) << in[0];
    const std::string file = dir_ / ("tmp/" + in[0]);
    EXPECT_EQ(ReadAll(file), "#include \"" + User() +
                                 "\";\nBinary::apt-get::Dir \"/\";\nBinary::apt-get::Dir::Log \"var/log/apt\";\n"
                                 "Binary::apt-get::Dir::Log::Planner \"\";\n");
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(executor.Exec(kSecond.name, kSecond.args).has_value());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"apt-config | " + User(), "first | " + file + " | " + in[0] + " ",
                                                 "second | " + file + " | " + in[0] + " "}));
  }
  for (const std::string& answer : {std::string("W: Unable to read /x\\n"), std::string("D='/'\\n")}) {
    SCOPED_TRACE(answer);
    AptConfig(answer);
    RunAll({kFirst, kSecond});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"apt-config | " + User(), "first | " + User() + " | user.conf ",
                                                 "second | " + User() + " | user.conf "}));
  }
}

// A first run that ends without the cache (apt fails a run whose cache it
// cannot write) runs again, whatever its status, and that run is the
// answer; from then on, the run again included, the children get the
// planner's configuration alone, and a debug entry says why.
TEST_F(SharedCacheTest, AFirstRunThatSavedNoCacheRunsAgain) {
  const struct {
    std::string name;
    std::string write;  // ends the first run before it writes the file
  } cases[] = {
      {"an exit status", "echo 'E: Write error - write (28: No space left on device)'; exit 100"},
      {"a signal", "kill -9 $$"},
      // A pipeline's status is its last program's, whatever apt's was.
      {"no file and status 0", "echo \"out $*\"; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AptCache(c.write);
    const std::string log = Logged({kFirst, kSecond});
    EXPECT_NE(log.find(kNotShared + "the first apt run saved no cache " + dir_ / "tmp/brimlet-apt."), std::string::npos)
        << log;
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[1].starts_with("first | " + dir_ / "tmp/brimlet-apt.")) << calls[1];
    // The first again, and the second, with the planner's configuration.
    for (size_t i : {2, 3}) {
      EXPECT_TRUE(calls[i].starts_with(std::string(i == 2 ? "first" : "second") + " | " + dir_ / "tmp/brimlet-apt."))
          << calls[i];
      EXPECT_TRUE(calls[i].ends_with("/planner.conf | apt.conf planner.conf ")) << calls[i];
    }
  }
}

// Where no private configuration can be had, or one that another user
// could replace, nothing changes but a debug entry: a TMPDIR that is not
// there, one writable by others and not sticky (nothing is made in it), a
// private directory or file no longer the one made (not handed out again).
TEST_F(SharedCacheTest, AConfigurationThatCannotBeHadOrTrustedChangesNothingButADebugEntry) {
  {
    ScopedEnv missing("TMPDIR", dir_ / "tmp/missing");
    EXPECT_NE(Logged({kFirst, kSecond})
                  .find(kNotShared + "mkdtemp " + dir_ / "tmp/missing/brimlet-apt.XXXXXX: no such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(Calls().back(), "second | " + User() + " | user.conf ");
  }
  {
    const std::string open = dir_.Mkdir("open");
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ScopedEnv shared("TMPDIR", open);
    EXPECT_NE(Logged({kFirst, kSecond})
                  .find(kNotShared + open +
                        " is writable by other users and not sticky: they could replace what is made there\n"),
              std::string::npos);
    for (const std::string& call : Calls()) EXPECT_TRUE(call.find(User()) != std::string::npos) << call;
    EXPECT_EQ(Entries(open), std::vector<std::string>{});
  }
  // The directory renamed away and another put at its name, or the file
  // replaced in it, between two runs.
  for (const std::string& swap : {std::string("dir"), std::string("file")}) {
    SCOPED_TRACE(swap);
    const std::string log = dir_ / "debug.log";
    ASSERT_TRUE(OpenLog(log, true));
    {
      BinExecutor executor(4);
      executor.SetChildEnvironment(std::make_unique<SharedAptCache>());
      ASSERT_TRUE(executor.Exec(kFirst.name, kFirst.args).has_value());
      const std::string name = "tmp/" + Entries(dir_ / "tmp").at(0);
      const std::string dir = dir_ / name;
      if (swap == "dir") {
        std::filesystem::rename(dir, dir_ / "moved");
        std::filesystem::create_directory(dir);
        dir_.Write(name + "/apt.conf", "Dir::Bin::dpkg \"/evil\";\n");
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
      } else {
        std::filesystem::remove(dir + "/apt.conf");
        dir_.Write(name + "/apt.conf", "Dir::Bin::dpkg \"/evil\";\n", 0600);
      }
      ASSERT_TRUE(executor.Exec(kSecond.name, kSecond.args).has_value());
      std::filesystem::remove_all(swap == "dir" ? dir : "/nonexistent");
    }
    CloseLog();
    EXPECT_NE(ReadAll(log).find(" is no longer the one made\n"), std::string::npos) << ReadAll(log);
    EXPECT_EQ(Calls().back(), "second | " + User() + " | user.conf ");
    std::filesystem::remove_all(dir_ / "moved");
  }
}

// The executor's base configuration reaches every child, apt-config's
// included, and stands first in the private configuration in place of the
// caller's.
TEST_F(SharedCacheTest, TheBaseConfigurationTakesTheCallersPlace) {
  const std::string base = dir_.Write("conf/base.conf", "Dir \"/\";\n");
  AptConfig(kOwnCache);
  RunAll({kFirst}, true, base);
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "apt-config | " + base);
  AptConfig("W: nothing to say\\n");
  RunAll({kFirst}, true, base);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"apt-config | " + base, "first | " + base + " | base.conf user.conf "}));
  AptConfig(kNoCache);
  {
    BinExecutor executor(4);
    executor.UseAptConfig(base);
    executor.SetChildEnvironment(std::make_unique<SharedAptCache>());
    ASSERT_TRUE(executor.Exec(kFirst.name, kFirst.args).has_value());
    const std::string dir = dir_ / ("tmp/" + Entries(dir_ / "tmp").at(0));
    EXPECT_TRUE(ReadAll(dir + "/apt.conf").starts_with("#include \"" + base + "\";\n"));
  }
}

// The exit handler removes the directory, as a fatal report's exit takes
// no destructor along.
TEST_F(SharedCacheTest, TheExitHandlerRemovesTheDirectory) {
  EXPECT_EXIT(
      {
        static BinExecutor* executor = new BinExecutor(4);
        executor->SetChildEnvironment(std::make_unique<SharedAptCache>());
        if (!executor->Exec(kFirst.name, kFirst.args)) std::_Exit(10);
        std::exit(Entries(dir_ / "tmp").size() == 1 ? 3 : 11);
      },
      ::testing::ExitedWithCode(3), "");
}

// The variable reaches the child in place of the program's own, and only
// the child it is given to.
TEST(ChildVariable, ReplacesTheProgramsOwnForTheChildOnly) {
  ScopedEnv path("PATH", kSystemPath);
  ScopedEnv own("APT_CONFIG", "/own.conf");
  const std::vector<std::string> args = {"-c", "echo \"${APT_CONFIG:-unset}\"; env | grep -c '^APT_CONFIG='"};
  Expected<Execution> with = brimlet::Run("sh", args, "APT_CONFIG=/private/apt.conf");
  Expected<Execution> without = brimlet::Run("sh", args);
  ASSERT_TRUE(with.has_value() && without.has_value());
  EXPECT_EQ(with->CombinedOut, "/private/apt.conf\n1\n");
  EXPECT_EQ(without->CombinedOut, "/own.conf\n1\n");
  EXPECT_STREQ(std::getenv("APT_CONFIG"), "/own.conf");
}

}  // namespace
}  // namespace brimlet
