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

#include "apt_cache_testutil.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

using namespace aptcachetest;

// The answer is taken whole or refused whole. It must hold the D, C, L and P lines in that order,
// each value in shell quotes and each line ended by a line feed, with nothing before, between or
// after them. Any departure gives nullopt, so a warning mixed into the output can never pass as a
// path. The last member of AptDirs is true just when P is not empty.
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

// The letters asked for here are the prefixes the reader expects, and the reader also insists on
// their order, so query and reader must change together. R comes last because an accepted answer
// ends after P, and a line for R makes the reader refuse.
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
      "Binary::apt-get::Dir::Log::Planner \"/dev/null\";\n";
  // Both programs get the same four cache lines, each under its own Binary:: scope. The planner
  // lines follow for apt-get, so the whole text ends with them.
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
  // The blank and the semicolon need no escape, since the path stands inside double quotes. In the
  // case above, an empty path leaves out the #include line altogether.
  EXPECT_EQ(PrivateAptConfig(dirs, "/home/u/my apt;conf", "/tmp/b/pkgcache.bin"),
            "#include \"/home/u/my apt;conf\";\n" + tail);
  // With no cache file, the apt-cache scope disappears, but Dir for apt-get stays ahead of the
  // planner lines.
  EXPECT_EQ(PrivateAptConfig(dirs, "/u.conf", ""), "#include \"/u.conf\";\nBinary::apt-get::Dir \"/\";\n" + planner);
}

TEST(PrivateAptConfig, RefusesWhatAptsSyntaxCannotHold) {
  // The string with a NUL needs its length of 3 given, because building it from the literal alone
  // would stop after "a" and test nothing.
  for (const std::string& bad :
       {std::string("a\"b"), std::string("a\\b"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(PrivateAptConfig({bad, "c", "l", false}, "", "/t/p"), std::nullopt);
    EXPECT_EQ(PrivateAptConfig({"/", bad, "l", false}, "", "/t/p"), std::nullopt);
    // The log directory is tried without a cache file, since the planner lines are still written
    // then and must still refuse it.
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
    // The name is the mode in decimal, 448 for 0700, which gives each case a directory of its own.
    const std::string dir = base.Mkdir(std::to_string(c.mode));
    // The mode is set by chmod because the umask does not cut it, as it would the mode given to
    // mkdir.
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    // Below it, and through a link to it: the real path is what counts.
    const std::string below = dir + "/below";
    ASSERT_EQ(mkdir(below.c_str(), 0700), 0);
    const std::string link = base / ("link" + std::to_string(c.mode));
    ASSERT_EQ(symlink(below.c_str(), link.c_str()), 0);
    // The directory below is 0700 itself, yet it must be refused when its parent is open to
    // others, as they could rename it away and put another in its place.
    for (const std::string& path : {dir, below, link}) {
      Expected<std::string> got = SafeBase(path);
      EXPECT_EQ(got.has_value(), c.safe) << path;
      if (got) {
        // Success hands back the resolved path: asking for the link yields the directory it points
        // to.
        EXPECT_EQ(*got, path == link ? below : path);
      } else {
        // The message names the directory at fault and not the path asked for, so all three paths
        // give the same text.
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
  // This umask takes the owner's write bit as well: 0700 less 0277 leaves 0500. The mode check
  // below therefore holds only if the mode is set without regard to the umask.
  const mode_t old = umask(0277);
  // One base ends in a slash and the other does not. The prefix check below wants exactly one
  // slash before the name in both results.
  Expected<std::string> a = MakePrivateDirectory(base.path() + "/");
  Expected<std::string> b = MakePrivateDirectory(base.path());
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early.
  umask(old);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_NE(*a, *b);
  for (const std::string& dir : {*a, *b}) {
    EXPECT_TRUE(dir.starts_with(base.path() + "/brimlet-apt.")) << dir;
    struct stat st;
    // lstat reports a link as a link, where stat would report the directory behind it and let it
    // pass.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits, so none of them may be set either.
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
    // The message carries the template with its X's unreplaced, since no name was made, and then
    // the system's reason in lower case.
    EXPECT_EQ(made.error().message, "mkdtemp " + c.base + "/brimlet-apt.XXXXXX: " + c.reason);
  }
  // A failed attempt leaves nothing behind: the base still holds just the file made above.
  EXPECT_EQ(Entries(base.path()), std::vector<std::string>{"file"});
}

TEST(PrivateDirectory, RemovalTakesEveryEntryButFollowsNoLink) {
  TempDir base;
  Expected<std::string> dir = MakePrivateDirectory(base.path());
  ASSERT_TRUE(dir.has_value());
  // More entries than one listing buffer holds, as a cache build's leftovers would be.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(WritePrivateFile(*dir, "pkgcache.bin." + std::string(40, 'a') + std::to_string(i), "x").has_value());
  // This file is reached by both links inside the private directory and later by the alias, so its
  // content shows whether removal ever passed through a link.
  base.Write("outside/keep", "kept");
  ASSERT_EQ(symlink((base / "outside").c_str(), (*dir + "/link").c_str()), 0);
  // Subdirectories as deep as a private apt root's, one holding a link too.
  std::filesystem::create_directories(*dir + "/cache/archives/partial");
  ASSERT_TRUE(WritePrivateFile(*dir + "/cache/archives/partial", "part", "x").has_value());
  ASSERT_EQ(symlink((base / "outside").c_str(), (*dir + "/cache/link").c_str()), 0);
  RemovePrivateDirectory(dir->c_str());
  // The directory itself must go too, which rmdir allows only once it is empty, so one entry
  // passed over would show here.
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
