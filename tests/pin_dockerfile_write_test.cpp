// pin-dockerfile's files against the real apt over a hermetic cache:
// rewritten in place with -write, links and modes kept and nothing touched
// when one fails, and compared with -check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "apt_e2e.h"
#include "pin_dockerfile_testutil.h"

namespace {

using namespace apt_e2e;
using namespace pin_e2e;

// lstat describes a symlink itself and not the file it points to, which the link check below
// depends on. A failed call marks the test as failed but still returns, with the fields zero:
// ASSERT_EQ cannot stand in a function that returns a value.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Three operands, three cases: a plain file that needs a pin, a symlink to such a file, and a file
// whose pin is already current.
TEST_F(PinDockerfileTest, WriteReplacesFilesInPlace) {
  TempDir dir;
  const std::string a = dir.Write("a/Dockerfile", "RUN apt-get install -y curl\n", 0640);
  dir.Write("real/Dockerfile", "RUN apt-get install -y wget\n");
  ASSERT_EQ(symlink("real/Dockerfile", (dir / "b.Dockerfile").c_str()), 0);
  const std::string same = dir.Write("c/Dockerfile", "FROM debian\nRUN apt-get install -y " + MK + "\n");
  // Access and modification time both go back to 1000000 seconds after the epoch, in January 1970,
  // so a write to the file during the run would show as a newer time.
  const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, same.c_str(), old, 0), 0);

  Result r = RunIn(dir, PinArgs({"-write"}, {"a/Dockerfile", "b.Dockerfile", "c/Dockerfile"}), AptEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(harness::ReadFile(a), "RUN apt-get install -y " + C + "\n");
  // The mask drops the file type from st_mode (0100640 becomes 0640) and keeps setuid, setgid and
  // sticky besides the permissions.
  EXPECT_EQ(StatOf(a).st_mode & 07777, 0640u);
  // A rename over the link's own path would leave a regular file here; the new text has to land in
  // the link's target instead.
  EXPECT_TRUE(S_ISLNK(StatOf(dir / "b.Dockerfile").st_mode));
  EXPECT_EQ(harness::ReadFile(dir / "real/Dockerfile"), "RUN apt-get install -y " + W + "\n");
  // Equal text would not prove that the file was left alone; the old time does.
  EXPECT_EQ(StatOf(same).st_mtim.tv_sec, 1000000);
  // No temporary file is left beside them.
  for (const char* d : {"a", "real", "c"}) {
    Options ls_opts;
    ls_opts.program = harness::FindInPath("ls");
    // -A lists names with a leading dot too, but not . and .., so a hidden leftover shows as well.
    Result ls = harness::Run({"-A", dir / d}, ls_opts);
    EXPECT_EQ(ls.out, "Dockerfile\n") << d;
  }
}

// The good file comes first: if each file were written as soon as it was pinned, it would have
// changed before nosuch in the second was found.
TEST_F(PinDockerfileTest, WriteTouchesNothingWhenAFileFails) {
  TempDir dir;
  const std::string first = "RUN apt-get install -y curl\n";
  const std::string second = "FROM x\nRUN apt-get install -y wget nosuch\n";
  dir.Write("one", first);
  dir.Write("two", second);
  Result r = RunIn(dir, PinArgs({"-write"}, {"one", "two"}), AptEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "two:2: N: Unable to locate package nosuch\n");
  EXPECT_EQ(harness::ReadFile(dir / "one"), first);
  EXPECT_EQ(harness::ReadFile(dir / "two"), second);
}

TEST_F(PinDockerfileTest, CheckBeforeAndAfterWrite) {
  TempDir dir;
  dir.Write("Dockerfile", "FROM debian\nRUN apt-get update\nRUN apt-get install -y \\\n    curl \\\n    wget\n");
  dir.Write("current", "RUN apt-get install -y " + MK + "\n");
  Result before = RunIn(dir, PinArgs({"-check"}, {"Dockerfile", "current"}), AptEnv());
  // Status 3 means that pins would change; a package that cannot be found gives 1 and wrong usage
  // 2.
  EXPECT_EQ(before.status, 3);
  // The file named current has no section, as nothing in it changes. The hunk covers all five
  // lines, three of context and two replaced, and so counts 5 on both sides.
  EXPECT_EQ(
      before.out,
      "--- Dockerfile\n+++ Dockerfile\n@@ -1,5 +1,5 @@\n FROM debian\n RUN apt-get update\n RUN apt-get install -y \\\n"
      "-    curl \\\n-    wget\n+    " +
          C + " \\\n+    " + W + "\n");
  EXPECT_EQ(harness::ReadFile(dir / "Dockerfile"),
            "FROM debian\nRUN apt-get update\nRUN apt-get install -y \\\n    curl \\\n    wget\n");
  ASSERT_EQ(RunIn(dir, PinArgs({"-write"}, {"Dockerfile", "current"}), AptEnv()).status, 0);
  Result after = RunIn(dir, PinArgs({"-check"}, {"Dockerfile", "current"}), AptEnv());
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, "");

  Result both = RunIn(dir, PinArgs({"-check", "-write"}, {"Dockerfile"}), AptEnv());
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(both.err.starts_with("-check and -write cannot be used together\nUsage of ")) << both.err;
}

// Beside the diff, -check writes one row per change on standard error: its
// place, the package, the old and the new version, and why the pin is
// there. A file whose pins are current has none.
TEST_F(PinDockerfileTest, CheckListsEachChange) {
  // A case needs at least one change, since the loop expects status 3 of each; err is the whole of
  // standard error, compared exactly.
  const struct {
    const char* what;
    Args flags;
    std::vector<std::pair<std::string, std::string>> files;  // name, text
    std::string err;
  } cases[] = {
      {"operands without a version, one of them current",
       {},
       {{"Dockerfile", "FROM debian\nRUN apt-get install -y \\\n    curl \\\n    " + MK + " wget\n"}},
       "Dockerfile:3: curl (none) -> 7.88.1-10+deb12u15 (asked)\n"
       "Dockerfile:4: wget (none) -> 1.21.3-1+b2 (asked)\n"},
      {"a stale pin shows its old version; the :ARCH stays",
       {},
       {{"Dockerfile", "RUN apt-get install -y curl:amd64=7.88.1-10+deb12u5\n"}},
       "Dockerfile:1: curl:amd64 7.88.1-10+deb12u5 -> 7.88.1-10+deb12u15 (asked)\n"},
      {"a command's release",
       {},
       {{"Dockerfile", "RUN apt-get install -t elder -y curl\n"}},
       "Dockerfile:1: curl (none) -> 7.74.0-1.3+deb11u14 (asked)\n"},
      {"a virtual name's provider, after its warning",
       {},
       {{"Dockerfile", "RUN apt-get install -y " + MK + " awk\n"}},
       "brimlet: warning: Dockerfile:1: awk is a virtual package: replaced by its provider mawk\n"
       "Dockerfile:1: mawk (none) -> 1.3.4-3 (provider of awk)\n"},
      {"the closure follows its command's operands, at the command's line",
       {"-closure"},
       {{"Dockerfile", "FROM debian\nRUN apt-get install -y curl=7.88.1-10+deb12u5 \\\n  awk " + MK + "\n"}},
       "brimlet: warning: Dockerfile:3: awk is a virtual package: replaced by its provider mawk\n"
       "Dockerfile:2: curl 7.88.1-10+deb12u5 -> 7.88.1-10+deb12u15 (asked)\n"
       "Dockerfile:3: mawk (none) -> 1.3.4-3 (provider of awk)\n"
       "Dockerfile:2: libcurl4 (none) -> 7.88.1-10+deb12u15 (dependency of -closure)\n"},
      {"each file its own rows; a current file none",
       {},
       {{"one", "RUN apt-get install -y wget\n"},
        {"current", "RUN apt-get install -y " + MK + "\n"},
        {"two", "RUN apt-get install -y jq\n"}},
       "one:1: wget (none) -> 1.21.3-1+b2 (asked)\ntwo:1: jq (none) -> 1.6-2.1 (asked)\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Args files;
    for (const auto& [name, text] : c.files) {
      dir.Write(name, text);
      files.push_back(name);
    }
    Args flags = c.flags;
    flags.insert(flags.begin(), "-check");
    Result r = RunIn(dir, PinArgs(flags, files), AptEnv());
    EXPECT_EQ(r.status, 3) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    // The diff on standard output is -write's change, as before.
    Result written = RunIn(dir, PinArgs({"-write"}, files), AptEnv());
    EXPECT_EQ(written.status, 0) << c.what;
    // A file has a header in the diff exactly when -write changed it. Both sides are booleans, and
    // text is still what the file held before the run: with one, current and two, the first and
    // last give true on both sides and current gives false.
    for (const auto& [name, text] : c.files)
      EXPECT_EQ(r.out.find("--- " + name + "\n") != std::string::npos, harness::ReadFile(dir / name) != text)
          << c.what << ": " << name;
  }
}

// With -debug the rows are log entries too, as the warnings are.
TEST_F(PinDockerfileTest, CheckRowsAreLogged) {
  TempDir dir;
  dir.Write("Dockerfile", "RUN apt-get install -y awk\n");
  Result r = RunIn(dir, PinArgs({"-debug", "-check"}, {"Dockerfile"}), AptEnv());
  EXPECT_EQ(r.status, 3) << r.err;
  const std::string log = harness::ReadFile(dir / "brimlet.log");
  for (const std::string line :
       {"brimlet: warning: Dockerfile:1: awk is a virtual package: replaced by its provider mawk\n",
        "Dockerfile:1: mawk (none) -> 1.3.4-3 (provider of awk)\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // An entry: the date and time, a blank, the line.
    const size_t at = log.find(" " + line);
    EXPECT_NE(at, std::string::npos) << log;
    if (at != std::string::npos) {
      // The date and time take 19 characters, so the blank at index at lies 20 past the newline
      // that ends the entry before. For an entry at the very start of the log rfind gives npos,
      // and npos + 20 wraps to 19, which is where the blank is then.
      EXPECT_EQ(log.rfind('\n', at) + 20, at) << log;
    }
  }
}

}  // namespace
