// apt's cache shared by a run's executor: the commands run with the cache
// only once the build has ended, with fake apt programs that note what they
// saw, and the variable that hands the children the private configuration.
#include "apt_cache.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apt_cache_testutil.h"
#include "launch.h"
#include "log.h"
#include "process.h"
#include "process_testutil.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

using namespace aptcachetest;
using namespace testenv;

// Fake apt programs on PATH. apt-config answers as apt would in a container
// image (or with a cache file, or not at all); apt-cache, asked to build
// the cache, writes the file that the private configuration names; every
// apt-cache run notes its arguments, its APT_CONFIG and what that
// configuration's directory held at its start.
class SharedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", dir_.Mkdir("tmp"));
    path_ = std::make_unique<ScopedEnv>("PATH", dir_.Mkdir("bin") + ":" + kSystemPath);
    config_ = std::make_unique<ScopedEnv>("APT_CONFIG", dir_.Write("conf/user.conf", "Dir \"/\";\n"));
    AptConfig("D='/'\\nC='var/cache/apt'\\nP=''\\n");
    AptCache("");
  }
  void TearDown() override { EXPECT_EQ(Entries(dir_ / "tmp"), std::vector<std::string>{}); }

  void AptConfig(const std::string& answer) {
    dir_.Script("bin/apt-config", "echo apt-config >> " + dir_ / "calls" + "\nprintf \"" + answer + "\"");
  }
  // build: what the build does before it writes the cache file.
  void AptCache(const std::string& build) {
    dir_.Script(
        "bin/apt-cache",
        "d=$(dirname \"${APT_CONFIG:-/none}\")\n"
        "echo \"$* | ${APT_CONFIG:-} | $(ls \"$d\" 2>/dev/null | tr '\\n' ' ')\" >> " +
            dir_ / "calls" +
            "\n"
            "if [ \"$1\" = showpkg ] && [ \"$2\" = brimlet_cache ]; then\n" +
            build +
            "\n"
            "  cache=$(sed -n 's/^Binary::apt-cache::Dir::Cache::pkgcache \"\\(.*\\)\";$/\\1/p' \"$APT_CONFIG\")\n"
            "  echo built > \"$cache\"\nfi\necho \"out $*\"");
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Runs the commands in turn through an executor that shares the cache.
  void RunAll(bool overlap, const std::vector<Command>& commands) {
    BinExecutor executor(4);
    executor.ShareAptCache(overlap);
    for (const Command& c : commands) {
      Expected<ExecutionPtr> ran = executor.Exec(c.name, c.args);
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
      EXPECT_EQ((*ran)->CombinedOut, "out " + c.args[0] + "\n");
    }
  }
  std::string Private() const {
    const std::vector<std::string> in = Entries(dir_ / "tmp");
    return in.size() == 1 ? dir_ / ("tmp/" + in[0]) : "";
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> tmp_, path_, config_;
};

const Command kFirst{"apt-cache", {"first"}};
const Command kSecond{"apt-cache", {"second"}};
const Command kThird{"apt-cache", {"third"}};

TEST_F(SharedCacheTest, LaterRunsUseTheCacheBuiltBesideTheFirst) {
  BinExecutor executor(4);
  executor.ShareAptCache(true);
  ASSERT_TRUE(executor.Exec(kFirst.name, kFirst.args).has_value());
  const std::string dir = Private();
  ASSERT_NE(dir, "");
  const std::string conf = ReadAll(dir + "/apt.conf");
  EXPECT_TRUE(conf.starts_with("#include \"" + dir_ / "conf/user.conf" + "\";\nBinary::apt-cache::Dir \"/\";\n"))
      << conf;
  ASSERT_TRUE(executor.Exec(kSecond.name, kSecond.args).has_value());
  ASSERT_TRUE(executor.Exec(kThird.name, kThird.args).has_value());
  const std::string user = dir_ / "conf/user.conf";
  const std::string shared = dir + "/apt.conf";
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  // The first runs beside apt-config and then the build: its note may come
  // before, between or after theirs; the build's comes after apt-config's.
  std::vector<std::string> together(calls.begin(), calls.begin() + 3);
  const auto first = std::find(together.begin(), together.end(), "first | " + user + " | user.conf ");
  ASSERT_NE(first, together.end()) << calls[0] << "\n" << calls[1] << "\n" << calls[2];
  together.erase(first);
  EXPECT_EQ(together, (std::vector<std::string>{"apt-config", "showpkg brimlet_cache | " + shared + " | apt.conf "}));
  EXPECT_EQ(calls[3], "second | " + shared + " | apt.conf pkgcache.bin ");
  EXPECT_EQ(calls[4], "third | " + shared + " | apt.conf pkgcache.bin ");
}

// Without a processor to spare, the first runs alone and as it always does;
// the second waits for apt-config and the build.
TEST_F(SharedCacheTest, WithoutOverlapTheSecondRunBuildsIt) {
  RunAll(false, {kFirst, kSecond, kThird});
  const std::string user = dir_ / "conf/user.conf";
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "first | " + user + " | user.conf ");
  EXPECT_EQ(calls[1], "apt-config");
  EXPECT_TRUE(calls[2].starts_with("showpkg brimlet_cache | " + dir_ / "tmp/brimlet-apt.")) << calls[2];
  EXPECT_TRUE(calls[3].starts_with("second | " + dir_ / "tmp/brimlet-apt.")) << calls[3];
  EXPECT_TRUE(calls[3].ends_with("/apt.conf | apt.conf pkgcache.bin ")) << calls[3];
}

// Where apt keeps its own cache, or apt-config cannot say, nothing is made:
// no directory, no build, the caller's configuration for every run.
TEST_F(SharedCacheTest, NothingChangesWhereAptKeepsItsOwnCacheOrCannotSay) {
  const std::string user = dir_ / "conf/user.conf";
  for (const std::string& answer : {std::string("D='/'\\nC='var/cache/apt'\\nP='pkgcache.bin'\\n"),
                                    std::string("W: Unable to read /x\\n"), std::string("D='/'\\n")}) {
    SCOPED_TRACE(answer);
    std::filesystem::remove(dir_ / "calls");
    AptConfig(answer);
    AptCache("echo built >> " + dir_ / "tmp/should-not");
    RunAll(true, {kFirst, kSecond});
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(calls.size(), 3u);
    for (const std::string& call : calls) {
      if (call != "apt-config") {
        EXPECT_TRUE(call.ends_with(" | " + user + " | user.conf ")) << call;
      }
    }
  }
}

// A build that cannot save the cache leaves the later runs as they were,
// and says why in a debug entry.
TEST_F(SharedCacheTest, AFailedBuildChangesNothingButADebugEntry) {
  const std::string user = dir_ / "conf/user.conf";
  const struct {
    std::string name;
    std::string build;  // ends the build before it writes the file
    std::string why;    // the debug entry's reason, up to the directory's name
  } cases[] = {
      {"an exit status", "echo 'E: Write error - write (28: No space left on device)'; exit 100",
       "apt-cache showpkg brimlet_cache: exit status 100\nE: Write error - write (28: No space left on device)\n"},
      {"no file", "exit 0", "apt-cache showpkg brimlet_cache saved no cache " + dir_ / "tmp/brimlet-apt."},
      {"a signal", "kill -9 $$", "apt-cache showpkg brimlet_cache: signal: killed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "calls");
    AptCache(c.build);
    const std::string log = dir_ / "debug.log";
    ASSERT_TRUE(OpenLog(log, true));
    RunAll(true, {kFirst, kSecond});
    CloseLog();
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find(" apt's cache is not shared by this run's apt runs, each builds its own: " + c.why),
              std::string::npos)
        << text;
    const std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "second | " + user + " | user.conf ");
  }
}

// A TMPDIR where no directory can be made: nothing changes, a debug entry.
TEST_F(SharedCacheTest, AMissingTmpdirChangesNothingButADebugEntry) {
  ScopedEnv missing("TMPDIR", dir_ / "tmp/missing");
  const std::string log = dir_ / "debug.log";
  ASSERT_TRUE(OpenLog(log, true));
  RunAll(true, {kFirst, kSecond});
  CloseLog();
  EXPECT_NE(ReadAll(log).find(" apt's cache is not shared by this run's apt runs, each builds its own: mkdtemp " +
                              dir_ / "tmp/missing/brimlet-apt.XXXXXX: no such file or directory\n"),
            std::string::npos)
      << ReadAll(log);
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back(), "second | " + dir_ / "conf/user.conf" + " | user.conf ");
}

// A run that needs one command only: the build beside it is ended with the
// executor, and its directory removed.
TEST_F(SharedCacheTest, TheBuildEndsWithTheRun) {
  AptCache("echo $$ > " + dir_ / "build-pid" + "\nexec sleep 30");
  {
    BinExecutor executor(4);
    executor.ShareAptCache(true);
    ASSERT_TRUE(executor.Exec(kFirst.name, kFirst.args).has_value());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ReadAll(dir_ / "build-pid").ends_with("\n") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(Private(), "");
  }
  const pid_t pid = static_cast<pid_t>(std::stol(ReadAll(dir_ / "build-pid")));
  EXPECT_NE(kill(pid, 0), 0) << "the build outlived the run";
}

// The exit handler ends the build and removes the directory too, as a
// fatal report's exit takes no destructor along.
TEST_F(SharedCacheTest, TheExitHandlerEndsTheBuildAndRemovesTheDirectory) {
  AptCache("echo $$ > " + dir_ / "build-pid" + "\nexec sleep 30");
  EXPECT_EXIT(
      {
        static BinExecutor* executor = new BinExecutor(4);
        executor->ShareAptCache(true);
        if (!executor->Exec(kFirst.name, kFirst.args)) std::_Exit(10);
        while (!ReadAll(dir_ / "build-pid").ends_with("\n")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::exit(Private().empty() ? 11 : 3);
      },
      ::testing::ExitedWithCode(3), "");
  const pid_t pid = static_cast<pid_t>(std::stol(ReadAll(dir_ / "build-pid")));
  EXPECT_NE(kill(pid, 0), 0) << "the build outlived the run";
}

// The variable reaches the children started after it is set, in place of
// the program's own, and goes again.
TEST(ChildVariable, ReplacesTheProgramsOwnForTheChildrenOnly) {
  ScopedEnv path("PATH", kSystemPath);
  ScopedEnv own("APT_CONFIG", "/own.conf");
  const std::vector<std::string> args = {"-c", "echo \"${APT_CONFIG:-unset}\"; env | grep -c '^APT_CONFIG='"};
  std::string entry = "APT_CONFIG=/private/apt.conf";
  SetChildVariable(entry.c_str());
  Expected<Execution> with = brimlet::Run("sh", args);
  SetChildVariable(nullptr);
  Expected<Execution> without = brimlet::Run("sh", args);
  ASSERT_TRUE(with.has_value() && without.has_value());
  EXPECT_EQ(with->CombinedOut, "/private/apt.conf\n1\n");
  EXPECT_EQ(without->CombinedOut, "/own.conf\n1\n");
  EXPECT_STREQ(std::getenv("APT_CONFIG"), "/own.conf");
}

}  // namespace
}  // namespace brimlet
