// What pin-dockerfile -write refuses to write: a file that changed while the
// names were resolved. A fake apt-cache answers for package foo and, in the
// last of its runs, does to the files what a user might do meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fake_programs.h"

namespace {

using fake::Bench;
using harness::Result;

TEST(PinDockerfileRefusals, WritesNothingWhenAFileChangedDuringTheRun) {
  const std::string changed = " changed during the run: run again (no file was written).\n";
  const struct {
    const char* name;
    const char* meanwhile;  // run in the bench by the first apt-cache, after every file is read
    std::string err;
    const char* a;  // what a/Dockerfile and b/Dockerfile hold at the end
    const char* b;
  } cases[] = {
      {"nothing", ":", "", "RUN apt-get install -y foo=1.0\n", "RUN apt-get install -y foo=1.0 # b\n"},
      {"an edit saved in place", "echo '# edited' >> b/Dockerfile", "b.Dockerfile" + changed,
       "RUN apt-get install -y foo\n", "RUN apt-get install -y foo # b\n# edited\n"},
      {"an edit saved by rename", "cp b/Dockerfile b/new && mv b/new b/Dockerfile", "b.Dockerfile" + changed,
       "RUN apt-get install -y foo\n", "RUN apt-get install -y foo # b\n"},
      {"the link pointed elsewhere", "ln -sfn a/Dockerfile b.Dockerfile", "b.Dockerfile" + changed,
       "RUN apt-get install -y foo\n", "RUN apt-get install -y foo # b\n"},
      {"a second hard link", "ln a/Dockerfile a/Dockerfile.copy",
       "Unable to write a/Dockerfile: it has 2 hard links, and a new file in its place would leave the others with "
       "the old text (no file was written).\n",
       "RUN apt-get install -y foo\n", "RUN apt-get install -y foo # b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.Program("apt-cache", std::string("cd @DIR@ && if [ ! -e seen ]; then ") + c.meanwhile +
                                   "; fi && touch seen && " + fake::kFooRecord);
    bench.dir().Write("a/Dockerfile", "RUN apt-get install -y foo\n");
    bench.dir().Write("b/Dockerfile", "RUN apt-get install -y foo # b\n");
    ASSERT_EQ(symlink("b/Dockerfile", (bench / "b.Dockerfile").c_str()), 0);
    const Result r = bench.Run({"-write", "pin-dockerfile", "a/Dockerfile", "b.Dockerfile"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::ReadFile(bench / "a/Dockerfile"), c.a);
    EXPECT_EQ(harness::ReadFile(bench / "b/Dockerfile"), c.b);
  }
}

}  // namespace
