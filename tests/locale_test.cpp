// The caller's language does not reach apt: against the real apt-cache over
// the hermetic cache, a run in German, or in a locale that is not installed,
// gives the same line, the same report and the same log as a run in C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apt_suite.h"
#include "harness.h"

namespace {

using harness::Options;
using harness::Result;
using harness::TempDir;
using Args = std::vector<std::string>;

class LocaleTest : public harness::AptSuite {
 protected:
  // Runs dir/brimlet from dir with the fixture's apt and the given locale
  // variables set (and the others of them unset); returns the result and
  // the log, dates masked.
  static std::pair<Result, std::string> RunIn(const Args& args, const std::vector<std::string>& locale) {
    TempDir dir;
    dir.LinkBinary();
    Options opts;
    opts.program = dir / "brimlet";
    opts.cwd = dir.path();
    opts.unsetenv = {"LC_ALL", "LANGUAGE", "LANG", "LC_MESSAGES"};
    opts.setenv = {fx_->env(), "PWD=" + dir.path()};
    opts.setenv.insert(opts.setenv.end(), locale.begin(), locale.end());
    Result r = harness::Run(args, opts);
    std::string log = harness::MaskDates(harness::ReadFile(dir / "brimlet.log"));
    // The log names its own directory; make it comparable across runs.
    for (size_t at; (at = log.find(dir.path())) != std::string::npos;) log.replace(at, dir.path().size(), "@DIR@");
    return {r, log};
  }
};

TEST_F(LocaleTest, CallersLanguageDoesNotChangeTheAnswer) {
  const std::string failed =
      "Encountered error resolving some or all package names, see combined std[out,err] below.\n";
  const struct {
    Args args;
    std::string out, err;
    int status;
  } runs[] = {
      {{"-debug", "normalized-list", "virt-one", "alpha"}, "alpha=1.0-1 beta=1:2.0-1\n", "", 0},
      {{"-debug", "normalized-list", "alpha", "nosuch"}, "", failed + "N: Unable to locate package nosuch\n", 1},
      {{"-debug", "normalized-list", "virt-many", "nosuch"}, "", failed + "N: Unable to locate package nosuch\n", 1},
  };
  const std::vector<std::vector<std::string>> locales = {
      {"LANG=C.UTF-8", "LANGUAGE=de"},
      {"LANG=C.UTF-8", "LANGUAGE=de", "LC_MESSAGES=de_DE.UTF-8"},
      {"LC_ALL=de_DE.UTF-8"},
      {"LC_ALL=de_DE.UTF-8", "LANGUAGE=de"},
      {"LANG=C.UTF-8", "LC_ALL=xx_NOWHERE.UTF-8"},  // a locale no machine has
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args[2] + " " + run.args[3]);
    const auto [c_result, c_log] = RunIn(run.args, {"LC_ALL=C"});
    ASSERT_EQ(c_result.out, run.out);
    ASSERT_EQ(c_result.err, run.err);
    ASSERT_EQ(c_result.status, run.status);
    for (const auto& locale : locales) {
      SCOPED_TRACE(locale.back());
      const auto [r, log] = RunIn(run.args, locale);
      EXPECT_EQ(r.out, run.out);
      EXPECT_EQ(r.err, run.err);
      EXPECT_EQ(r.status, run.status);
      // The same commands, keyed by the same command lines, saw the same text.
      EXPECT_EQ(log, c_log);
    }
  }
}

}  // namespace
