// The test wrapper hook of harness::Run: which runs go through the command
// prefix in BRIMLET_TEST_WRAPPER, and that the program keeps its argv[0].
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::Options;
using harness::Result;
using harness::TempDir;

// Sets BRIMLET_TEST_WRAPPER for one scope and restores what was there.
class ScopedWrapper {
 public:
  explicit ScopedWrapper(const std::string& value) {
    const char* old = std::getenv(kName);
    if (old != nullptr) old_ = old;
    setenv(kName, value.c_str(), 1);
  }
  ~ScopedWrapper() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  ScopedWrapper(const ScopedWrapper&) = delete;
  ScopedWrapper& operator=(const ScopedWrapper&) = delete;

 private:
  static constexpr const char* kName = "BRIMLET_TEST_WRAPPER";
  std::optional<std::string> old_;
};

TEST(Wrapper, OnlyRunsOfTheProgramGoThroughItWithArgv0Kept) {
  TempDir dir;
  dir.LinkBinary();
  dir.Write("bin/.keep", "");
  // Records its arguments, one per line, then drops its one flag and runs
  // the rest as valgrind would: the first word is both file and argv[0].
  const std::string wrapper =
      dir.Write("wrap", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir / "wrapped" + "\nshift\nexec \"$@\"\n", 0755);
  struct Case {
    const char* label;
    std::string program, argv0, cwd;
    std::vector<std::string> args;
    std::string wrapped;  // the wrapper's arguments; empty: not wrapped
    std::string usage;    // the first line the program prints
  } cases[] = {
      {"default",
       "",
       "",
       "",
       {"-h"},
       "--flag\n" + harness::Binary() + "\n-h\n",
       "Usage of " + harness::Binary() + ":\n"},
      {"relative name of a link",
       dir / "brimlet",
       "./brimlet",
       dir.path(),
       {"-h"},
       "--flag\n./brimlet\n-h\n",
       "Usage of ./brimlet:\n"},
      {"bare name found on PATH",
       dir / "brimlet",
       "brimlet",
       dir / "bin",
       {"-h"},
       "--flag\nbrimlet\n-h\n",
       "Usage of brimlet:\n"},
      // No file has that name, so only a bare run keeps it.
      {"name of no file", "", dir / "missing/brimlet", "", {"-h"}, "", "Usage of " + dir / "missing/brimlet" + ":\n"},
      {"another program", "/bin/sh", "", "", {"-c", "echo 'Usage of sh:' >&2"}, "", "Usage of sh:\n"},
  };
  ScopedWrapper scoped(wrapper + "  --flag ");
  ASSERT_TRUE(harness::UnderWrapper());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    unlink((dir / "wrapped").c_str());
    Options opts;
    opts.program = c.program;
    opts.argv0 = c.argv0;
    opts.cwd = c.cwd;
    opts.setenv = {"PATH=" + dir.path() + ":/usr/bin:/bin"};
    Result r = harness::Run(c.args, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.usage);
    if (c.wrapped.empty()) {
      EXPECT_FALSE(harness::FileExists(dir / "wrapped"));
    } else {
      EXPECT_EQ(harness::ReadFile(dir / "wrapped"), c.wrapped);
    }
  }
}

TEST(Wrapper, BlankValueIsNoWrapper) {
  {
    ScopedWrapper scoped("   ");
    EXPECT_FALSE(harness::UnderWrapper());
  }
  ScopedWrapper scoped("valgrind -q");
  EXPECT_TRUE(harness::UnderWrapper());
}

}  // namespace
