/*
 * Checks the lexical functions with tables of inputs and results, and WorkingDirectory by moving
 * the process into a temporary directory and varying PWD. Both the directory and PWD belong to the
 * whole process: the old directory is put back at the end, while PWD stays unset.
 */
#include "path.h"
#include "shared_testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace brimlet {
namespace {

TEST(Paths, CleanAndAbsolute) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},   {"/a/b/../c", "/a/c"},
      {"/../a", "/a"}, {"/a/../..", "/"}, {"a/../..", ".."},   {"../../x", "../../x"}, {"./brimlet.log", "brimlet.log"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  struct Absolute {
    const char* path;
    const char* wd;
    const char* want;
  };
  // An absolute path ignores wd, and an empty wd leaves the cleaned path relative.
  const Absolute absolute[] = {
      {"./brimlet.log", "/home/u", "/home/u/brimlet.log"},
      {"brimlet.log", "/home/u", "/home/u/brimlet.log"},
      {"../bin/brimlet.log", "/home/u/work", "/home/u/bin/brimlet.log"},
      {"/opt/tool//brimlet.log", "/elsewhere", "/opt/tool/brimlet.log"},
      {"./x/../brimlet.log", "", "brimlet.log"},
  };
  for (const Absolute& a : absolute) EXPECT_EQ(AbsolutePath(a.path, a.wd), a.want) << a.path;
}

TEST(Paths, WorkingDirectoryTrustsOnlyAMatchingPwd) {
  TempDir dir;
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char* here = getcwd(nullptr, 0);
  const std::string real = here;
  free(here);
  // The link lies in the directory it points to, so its path is a second name for the current
  // directory, which getcwd would not return.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "/link").c_str()), 0);
  setenv("PWD", (dir.path() + "/link").c_str(), 1);
  EXPECT_EQ(WorkingDirectory(), dir.path() + "/link");  // same directory, other name
  setenv("PWD", "/", 1);
  EXPECT_EQ(WorkingDirectory(), real);  // names another directory
  setenv("PWD", "link", 1);
  EXPECT_EQ(WorkingDirectory(), real);  // not absolute
  unsetenv("PWD");
  EXPECT_EQ(WorkingDirectory(), real);
  // Leaves the temporary directory before dir goes out of scope.
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

}  // namespace
}  // namespace brimlet
