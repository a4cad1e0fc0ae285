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

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(PinDockerfileTest, WriteReplacesFilesInPlace) {
  TempDir dir;
  const std::string a = dir.Write("a/Dockerfile", "RUN apt-get install -y curl\n", 0640);
  dir.Write("real/Dockerfile", "RUN apt-get install -y wget\n");
  ASSERT_EQ(symlink("real/Dockerfile", (dir / "b.Dockerfile").c_str()), 0);
  const std::string same = dir.Write("c/Dockerfile", "FROM debian:trixie\nRUN apt-get install -y " + MK + "\n");
  const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, same.c_str(), old, 0), 0);

  Result r = RunIn(dir, PinArgs({"-write"}, {"a/Dockerfile", "b.Dockerfile", "c/Dockerfile"}), AptEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(harness::ReadFile(a), "RUN apt-get install -y " + C + "\n");
  EXPECT_EQ(StatOf(a).st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISLNK(StatOf(dir / "b.Dockerfile").st_mode));
  EXPECT_EQ(harness::ReadFile(dir / "real/Dockerfile"), "RUN apt-get install -y " + W + "\n");
  EXPECT_EQ(StatOf(same).st_mtim.tv_sec, 1000000);
  // No temporary file is left beside them.
  for (const char* d : {"a", "real", "c"}) {
    Options ls_opts;
    ls_opts.program = harness::FindInPath("ls");
    Result ls = harness::Run({"-A", dir / d}, ls_opts);
    EXPECT_EQ(ls.out, "Dockerfile\n") << d;
  }
}

TEST_F(PinDockerfileTest, WriteTouchesNothingWhenAFileFails) {
  TempDir dir;
  const std::string first = "RUN apt-get install -y curl\n";
  const std::string second = "FROM debian:trixie\nRUN apt-get install -y wget nosuch\n";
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
  dir.Write("Dockerfile", "FROM debian:trixie\nRUN apt-get update\nRUN apt-get install -y \\\n    curl \\\n    wget\n");
  dir.Write("current", "RUN apt-get install -y " + MK + "\n");
  Result before = RunIn(dir, PinArgs({"-check"}, {"Dockerfile", "current"}), AptEnv());
  EXPECT_EQ(before.status, 3);
  EXPECT_EQ(before.out,
            "--- Dockerfile\n+++ Dockerfile\n@@ -1,5 +1,5 @@\n FROM debian:trixie\n RUN apt-get update\n RUN apt-get "
            "install -y \\\n"
            "-    curl \\\n-    wget\n+    " +
                C + " \\\n+    " + W + "\n");
  EXPECT_EQ(harness::ReadFile(dir / "Dockerfile"),
            "FROM debian:trixie\nRUN apt-get update\nRUN apt-get install -y \\\n    curl \\\n    wget\n");
  ASSERT_EQ(RunIn(dir, PinArgs({"-write"}, {"Dockerfile", "current"}), AptEnv()).status, 0);
  Result after = RunIn(dir, PinArgs({"-check"}, {"Dockerfile", "current"}), AptEnv());
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "");

  Result both = RunIn(dir, PinArgs({"-check", "-write"}, {"Dockerfile"}), AptEnv());
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(both.err.starts_with("-check and -write cannot be used together\nUsage of ")) << both.err;
}

}  // namespace
