/*
 * Checks how a virtual name is turned into its first provider, from the text of apt's answer up to
 * the run of the pipeline. Table tests feed fixed text to the readers and the quoting helper and
 * compare whole results, provider or problem text. The tests of GetNonVirtualPackage put an
 * executor with canned answers in place of a real one, so that the commands run, and their order,
 * are checked along with the answer.
 */
#include "resolve.h"
#include "resolve_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_executor_testutil.h"
#include "log.h"

namespace brimlet {
namespace {

// The problems of a resolution, joined, or none.
std::optional<std::string> problemText(const Resolution& r) {
  // None rather than an empty text, so that a row can tell a resolution without problems from one
  // whose problem text is blank.
  if (r.problems.Empty()) return std::nullopt;
  return r.problems.Joined();
}

// The provider of "vp" that a resolution names.
AptPackage providerOfVp(std::string name, std::string version) {
  // Fills the same fields as ReadProviderLine does, origin and Asked included, so that comparing
  // whole packages holds whichever of them the comparison looks at.
  AptPackage p{std::move(name), std::move(version)};
  p.origin = AptPackage::kProvider;
  p.Asked = "vp";
  return p;
}

// Both pkg and err are compared for each row: one left at nullopt asserts that the reader did not
// set it.
struct ResolveCase {
  const char* what;
  std::string output;
  std::optional<AptPackage> pkg;
  std::optional<std::string> err;
};

TEST(ReadProviderLineTest, Table) {
  const std::string noProviders = "virtual package 'vp' has no concrete package providers";
  const std::string parseErr =
      "unable to parse space delimited line's package name and version from apt-cache showpkg "
      "output below:\n";
  // The reader appends the answer unchanged, so the wanted text is this prefix followed by the
  // row's own output, line feeds included.
  const std::string aptErr = "unable to resolve virtual package 'vp'; apt-cache showpkg output below:\n";
  // Only the start of the whole output is looked at for an apt message: the "W: " of the first
  // line is enough, and the second line is reported along with it.
  const std::string damaged =
      "W: Target Packages (Packages) is configured multiple times in sources.list:1\n"
      "E: The package cache file is corrupted\n";
  // The first check that fails gives the problem, in the order apt message, bare header, number of
  // fields, name, version. Fields are split at each single blank: "a  b c" has an empty second
  // field, hence the version "", and " E: x" an empty first one, hence the name "". "Reverse
  // Provides: x" is no longer the bare header, so it is split and fails on the capital letter of
  // "Reverse".
  const ResolveCase cases[] = {
      {"provider line", "exim4-daemon-light 4.96-15+deb12u12 (= )\n",
       providerOfVp("exim4-daemon-light", "4.96-15+deb12u12"), std::nullopt},
      {"version holds no line feed", "xterm 379-1\n", providerOfVp("xterm", "379-1"), std::nullopt},
      {"two blanks give an empty version, which is refused", "a  b c", std::nullopt,
       "invalid version \"\" of provider 'a' of virtual package \"vp\""},
      {"Reverse Provides only", "Reverse Provides: \n", std::nullopt, noProviders},
      {"Reverse Provides amid white space", "\n  Reverse Provides:\r\n\n", std::nullopt, noProviders},
      {"Reverse Provides with more text is split, and is no package name", "Reverse Provides: x", std::nullopt,
       "invalid package name \"Reverse\" among the providers of virtual package \"vp\""},
      {"empty output", "", std::nullopt, parseErr},
      {"no blank", "nospace\n", std::nullopt, parseErr + "nospace\n"},
      {"W: first", damaged, std::nullopt, aptErr + damaged},
      {"E: first", "E: broken\n", std::nullopt, aptErr + "E: broken\n"},
      {"N: first", "N: note x", std::nullopt, aptErr + "N: note x"},
      {"exactly N-colon-blank", "N: ", std::nullopt, aptErr + "N: "},
      {"E: without blank is not an apt message", "E:x y", std::nullopt,
       "invalid package name \"E:x\" among the providers of virtual package \"vp\""},
      {"lower-case letter is not an apt message", "e: x", std::nullopt,
       "invalid package name \"e:\" among the providers of virtual package \"vp\""},
      {"message after white space is not recognised", " E: x", std::nullopt,
       "invalid package name \"\" among the providers of virtual package \"vp\""},
  };
  for (const auto& c : cases) {
    const Resolution r = ReadProviderLine("vp", c.output);
    EXPECT_EQ(r.provider, c.pkg) << c.what;
    EXPECT_EQ(problemText(r), c.err) << c.what;
  }
}

// Every provider of each package asked, in apt's order, each once: the
// resolver's pipeline keeps only the first.
TEST(ReadReverseProvidesTest, Table) {
  using Providers = std::map<std::string, std::vector<std::string>, std::less<>>;
  // Whole maps are compared because a package with an empty block keeps its key with an empty list
  // ("curl" in the second row), while output without the header gives no key at all.
  const struct {
    const char* what;
    std::string out;
    Providers want;
  } cases[] = {
      {"several, one of two versions",
       "Package: awk\nVersions: \n\nReverse Depends: \n  foo,awk\nDependencies: \nProvides: \n"
       "Reverse Provides: \noriginal-awk 2012-12-1 (= )\nmawk 1.3.4 (= )\nmawk 1.3.3 (= )\ngawk 1:5.2.1-2 (= )\n",
       {{"awk", {"original-awk", "mawk", "gawk"}}}},
      {"two packages, one with none",
       "Package: yarn\nReverse Provides: \ncmdtest 0.32 (= )\nPackage: curl\nVersions: \n7.88 (/x)\n\n"
       "Reverse Provides: \n",
       {{"yarn", {"cmdtest"}}, {"curl", {}}}},
      {"a provider of another architecture", "Package: v\nReverse Provides:\nlib:i386 1 (= )\n", {{"v", {"lib:i386"}}}},
      {"lines that name no package", "Package: v\nReverse Provides: \nW: x\n(weird)\nok 1\n", {{"v", {"ok"}}}},
      {"no block", "N: Unable to locate package nosuch\n", {}},
  };
  // In the second row "7.88" has the form of a package name; it stays out of yarn's list only
  // because the line "Package: curl" closes yarn's block. "W: x" and "(weird)" stand inside a
  // block and are dropped since their first word is no package name.
  for (const auto& c : cases) EXPECT_EQ(ReadReverseProvides(c.out), c.want) << c.what;
  EXPECT_EQ(ProvidersCommand({"awk", "yarn"}), (Command{"apt-cache", {"showpkg", "awk", "yarn"}}));
}

TEST(GetNonVirtualPackageTest, RunsOnePipelineAndReadsItsAnswer) {
  FakeExecutor fake;
  fake.Answer(ResolveCmd("vp"), "Reverse Provides: \n");
  Expected<Resolution> r = GetNonVirtualPackage(fake, "vp");
  ASSERT_TRUE(r);
  // A name without providers is an answer that holds a problem, not a failed call, so r itself has
  // a value.
  EXPECT_EQ(r->provider, std::nullopt);
  EXPECT_EQ(problemText(*r), "virtual package 'vp' has no concrete package providers");
  // The whole list is compared, so a second run of the pipeline would fail the test.
  EXPECT_EQ(fake.calls, std::vector<std::string>{ResolveCmd("vp")});
}

TEST(GetNonVirtualPackageTest, QuotesTheNameInThePipeline) {
  FakeExecutor fake;
  // The quotation mark within the name closes the quoted text, is added escaped, and opens a new
  // quoted text: x'; becomes 'x'\''; here. The shell then takes $(rm) and `id` as plain characters
  // of one argument.
  const std::string pipeline =
      "bash -c apt-cache showpkg 'x'\\''; $(rm) `id` y' | grep -A 1 \"Reverse Provides\" | tail -1";
  fake.Answer(pipeline, "p 1\n");
  Expected<Resolution> r = GetNonVirtualPackage(fake, "x'; $(rm) `id` y");
  EXPECT_EQ(fake.calls, std::vector<std::string>{pipeline});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->provider);
  EXPECT_EQ(r->provider->Pinned(), "p=1");
  // Quoting is for the command line only; the provider remembers the name as it was asked.
  EXPECT_EQ(r->provider->Asked, "x'; $(rm) `id` y");
  EXPECT_EQ(problemText(*r), std::nullopt);
}

TEST(GetNonVirtualPackageDeathTest, FailedResolverEndsTheProgram) {
  FakeExecutor fake;
  fake.Answer(ResolveCmd("vp"), "broken pipe\n", 141);
  // A command that fails comes back as an error before its output is read, so "broken pipe" is
  // never split into a name and a version.
  Expected<Resolution> r = GetNonVirtualPackage(fake, "vp");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().line);  // the record's error text, as it is
  // EXPECT_EXIT runs Fatal in a child process, so the test itself goes on; the last argument is
  // matched against what the child wrote to stderr.
  EXPECT_EXIT(Fatal(r.error()), testing::ExitedWithCode(1), "Exited with status code 141");
}

// Answers the same command with each of its answers in turn, the last one
// from then on, and counts the drops of the commands started ahead.
class TurnsExecutor : public Executor {
 public:
  // Needs at least one entry, since Exec takes size() - 1 as the highest index.
  std::vector<Execution> answers;
  // Runs and drops share one list so that their order can be checked, not just their number.
  std::vector<std::string> events;

  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    events.push_back("run " + CmdLine(name, args));
    // runs_ goes on counting while the index stops at the last answer: with one answer, the first
    // and second run both take index 0.
    const size_t turn = std::min(runs_++, answers.size() - 1);
    return std::make_shared<const Execution>(answers[turn]);
  }
  void DropPrefetched() override { events.push_back("drop"); }

 private:
  size_t runs_ = 0;
};

// bash's notes that it tries a fork again are no part of the answer; a
// pipeline whose shell gave up forking runs once more, alone (the ones
// started ahead dropped first), and its second answer is the one read.
TEST(GetNonVirtualPackageTest, RunsAgainAloneWhenItsShellCouldNotFork) {
  const std::string cmd = ResolveCmd("vp");
  const std::string retry = "bash: fork: retry: Resource temporarily unavailable\n";
  // The retry note begins with this same "bash: fork: ", which is why the resolver takes the retry
  // lines out before it looks for the complaint.
  const std::string gaveUp = "bash: fork: Resource temporarily unavailable\n";
  // failure is the error of a call that returned no Resolution, problem the text inside one that
  // did return. Where one run is wanted after retry notes, a second answer naming "q" is there to
  // expose a needless rerun. In the row with status 0 the problem quotes the raw output, retry
  // note included, although the complaint was looked for without it.
  const struct {
    const char* what;
    std::vector<Execution> answers;
    size_t runs;
    std::optional<AptPackage> provider;
    std::optional<std::string> failure;
    std::optional<std::string> problem;
  } cases[] = {
      {"no complaint: one run", {{cmd, "p 1.0 (= )\n", 0}}, 1, providerOfVp("p", "1.0"), {}, {}},
      {"retried forks, then the answer: one run",
       {{cmd, retry + retry + "p 1.0 (= )\n", 0}, {cmd, "q 2.0 (= )\n", 0}},
       1,
       providerOfVp("p", "1.0"),
       {},
       {}},
      {"a retry after apt's line: one run",
       {{cmd, "p 1.0 (= )\n" + retry, 0}, {cmd, "q 2.0 (= )\n", 0}},
       1,
       providerOfVp("p", "1.0"),
       {},
       {}},
      {"gave up forking", {{cmd, retry + gaveUp, 254}, {cmd, "q 2.0 (= )\n", 0}}, 2, providerOfVp("q", "2.0"), {}, {}},
      {"gave up, then alone it retried and answered",
       {{cmd, gaveUp, 254}, {cmd, retry + retry + "q 2.0 (= )\n", 0}},
       2,
       providerOfVp("q", "2.0"),
       {},
       {}},
      {"alone it fails too: the second run's failure",
       {{cmd, gaveUp, 254}},
       2,
       std::nullopt,
       "Error encountered running " + cmd + "\nExited with status code 254; see combined std[out,err] below:\n" +
           gaveUp,
       {}},
      {"alone it gives up with status 0: the shell's words, not a provider",
       {{cmd, retry + gaveUp + "p 1.0 (= )\n", 0}},
       2,
       std::nullopt,
       {},
       "unable to resolve virtual package 'vp'; apt-cache showpkg output below:\n" + retry + gaveUp + "p 1.0 (= )\n"},
      {"the words elsewhere in a line are no complaint",
       {{cmd, "p 1.0 bash: fork: \n", 0}},
       1,
       providerOfVp("p", "1.0"),
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnsExecutor executor;
    executor.answers = c.answers;
    Expected<Resolution> r = GetNonVirtualPackage(executor, "vp");
    std::vector<std::string> want = {"run " + cmd};
    // The drop has to come between the runs: commands started ahead would otherwise still compete
    // for the processes the second run needs.
    if (c.runs == 2) want = {"run " + cmd, "drop", "run " + cmd};
    EXPECT_EQ(executor.events, want);
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.failure);
      // Without a Resolution there is no provider or problem left to compare.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->provider, c.provider);
    EXPECT_EQ(problemText(*r), c.problem);
  }
}

TEST(IsErrLineTest, Table) {
  // The blank after the colon is part of the mark: "N: " passes with nothing behind it, "E:" does
  // not.
  const std::pair<std::string_view, bool> cases[] = {
      {"E: x", true}, {"N: ", true}, {"W: y", true},  {"E:", false},    {"E:x", false},
      {"", false},    {"N", false},  {"e: x", false}, {" E: x", false}, {"X: y", false},
  };
  for (auto [line, want] : cases) EXPECT_EQ(IsErrLine(line), want) << line;
}

TEST(ShellQuoteTest, Table) {
  // The empty text stays unquoted, as it holds no character that needs quoting. The last row is
  // one letter in two bytes; neither is in the plain set, so the text is quoted with its bytes
  // unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"libstdc++6", "libstdc++6"},
      {"aZ09+-.:_/=@%,", "aZ09+-.:_/=@%,"},
      {"", ""},
      {"a b", "'a b'"},
      {"a;b", "'a;b'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\\''s'"},
      {"a\"b", "'a\"b'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ShellQuote(in), want) << in;
}

}  // namespace
}  // namespace brimlet
