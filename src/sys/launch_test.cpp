// Finding the program to run: PATH look-up and its errors.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "launch.h"
#include "process.h"
#include "process_testutil.h"

namespace brimlet {
namespace {

using namespace testenv;

// Run hands on the look-up's error text unchanged. The script lies in the current directory, so
// PATH "." finds it as "prog", which is refused for not starting with a slash.
TEST(Run, LookUpFailureIsTheRunsError) {
  TempDir dir;
  dir.Script("prog", "echo hi");
  ScopedCwd cwd(dir.path());
  {
    ScopedEnv path("PATH", ".");
    EXPECT_EQ(ErrorText(brimlet::Run("prog", {})),
              "exec: \"prog\": cannot run executable found relative to current directory");
  }
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(ErrorText(brimlet::Run("prog", {})), "exec: \"prog\": executable file not found in $PATH");
}

TEST(LookPath, SearchesPath) {
  TempDir dir;
  const std::string& t = dir.path();
  dir.Script("bin/prog", "");
  dir.Script("bin2/prog", "");
  // A directory and a file without execute permission, both named prog, must be passed over and
  // the search go on to the next entry.
  dir.Mkdir("dirs/prog");
  dir.Write("plain/prog", "#!/bin/sh\n", 0644);
  dir.Script("prog", "");
  dir.Script("sub/prog", "");
  ScopedCwd cwd(t);

  const std::string not_found = "exec: \"prog\": executable file not found in $PATH";
  const std::string relative = "exec: \"prog\": cannot run executable found relative to current directory";
  // An empty or unset PATH has no entries, so nothing is found, but ":" holds empty entries that
  // stand for the current directory. In the row "/dirs:" the directory is skipped and the empty
  // tail finds "./prog", cleaned to "prog". A relative find ends the look-up even when a later
  // entry, as in ".:" before "/bin", would give an absolute one.
  const struct {
    std::optional<std::string> path_env;
    // In the relative rows this is SearchPath's result, as LookPath itself fails.
    std::string want_path;
    std::optional<std::string> want_err;
  } cases[] = {
      {t + "/bin", t + "/bin/prog", std::nullopt},
      {t + "/bin/", t + "/bin/prog", std::nullopt},
      {t + "//bin/./", t + "/bin/prog", std::nullopt},
      {t + "/sub/../bin", t + "/bin/prog", std::nullopt},
      {t + "/bin:" + t + "/bin2", t + "/bin/prog", std::nullopt},
      {t + "/none:" + t + "/bin2", t + "/bin2/prog", std::nullopt},
      {t + "/dirs:" + t + "/bin2", t + "/bin2/prog", std::nullopt},
      {t + "/plain:" + t + "/bin2", t + "/bin2/prog", std::nullopt},
      {t + "/bin:.", t + "/bin/prog", std::nullopt},
      {t + "/dirs", "", not_found},
      {t + "/plain", "", not_found},
      {"", "", not_found},
      {std::nullopt, "", not_found},
      {".", "prog", relative},
      {":", "prog", relative},
      {t + "/dirs:", "prog", relative},
      {"sub", "sub/prog", relative},
      {"./sub/", "sub/prog", relative},
      {".:" + t + "/bin", "prog", relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_env.value_or("(unset)"));
    ScopedEnv path("PATH", c.path_env);
    Expected<std::string> r = LookPath("prog");
    EXPECT_EQ(ErrorText(r), c.want_err);
    if (!c.want_err && r) {
      EXPECT_EQ(*r, c.want_path);
    }
    // The file found relative to the current directory, which is not run.
    if (c.want_err == relative) {
      EXPECT_EQ(SearchPath("prog"), c.want_path);
    }
  }
}

// A slash skips the search, so an unset PATH does not matter. The name is neither checked for
// existence nor cleaned: "/x//y" keeps its double slash.
TEST(LookPath, NameWithSlashIsTakenAsItIs) {
  ScopedEnv path("PATH", std::nullopt);
  for (const char* name : {"no/such/prog", "./prog", "/x//y"}) {
    Expected<std::string> r = LookPath(name);
    ASSERT_EQ(ErrorText(r), std::nullopt) << name;
    EXPECT_EQ(*r, name);
  }
}

TEST(LookPath, NameIsQuotedInErrors) {
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(ErrorText(LookPath("a\"b\\c\n")), "exec: \"a\\\"b\\\\c\\n\": executable file not found in $PATH");
}

}  // namespace
}  // namespace brimlet
