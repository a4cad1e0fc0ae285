#include "flags.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "shared_testutil.h"

namespace brimlet {
namespace {

using Args = std::vector<std::string>;

// What a parse asked for, in a word: "run", "help", "version" or "error".
std::string kindOf(const Expected<CommandLine>& r) {
  if (!r) return "error";
  if (std::holds_alternative<HelpRequest>(*r)) return "help";
  if (std::holds_alternative<VersionRequest>(*r)) return "version";
  return "run";
}

// The flags of a run; a parse that is no run fails the test.
Flags flagsOf(const Args& args) {
  Expected<CommandLine> r = ParseFlags(args);
  EXPECT_EQ(kindOf(r), "run") << ::testing::PrintToString(args) << (r ? "" : ": " + r.error().message);
  if (!r || !std::holds_alternative<Flags>(*r)) return {};
  return std::get<Flags>(*r);
}

struct OkCase {
  Args args;
  bool debug;
  std::string replay;
  Args positional;
};

TEST(ParseFlags, AcceptedCommandLines) {
  const OkCase cases[] = {
      {{}, false, "", {}},
      {{"normalized-list", "curl"}, false, "", {"normalized-list", "curl"}},
      {{"-debug", "normalized-list", "curl"}, true, "", {"normalized-list", "curl"}},
      {{"--debug", "x"}, true, "", {"x"}},
      // Parsing stops at the first positional argument.
      {{"normalized-list", "-debug", "curl"}, false, "", {"normalized-list", "-debug", "curl"}},
      // The next argument is never the value of a boolean flag.
      {{"-debug", "false", "x"}, true, "", {"false", "x"}},
      {{"-debug=0", "x"}, false, "", {"x"}},
      {{"--debug=False", "x"}, false, "", {"x"}},
      {{"-debug=true", "-debug=f"}, false, "", {}},
      {{"-replayfile", "log", "a"}, false, "log", {"a"}},
      {{"-replayfile=a=b", "x"}, false, "a=b", {"x"}},
      {{"--replayfile=", "x"}, false, "", {"x"}},
      // A missing "=" takes the next argument, even one that looks like a flag.
      {{"-replayfile", "-debug", "x"}, false, "-debug", {"x"}},
      {{"-replayfile", "a", "-replayfile", "b"}, false, "b", {}},
      // "--" is dropped and ends the flags; a lone "-" is positional.
      {{"--", "-debug", "curl"}, false, "", {"-debug", "curl"}},
      {{"-debug", "--", "--"}, true, "", {"--"}},
      {{"-", "-debug"}, false, "", {"-", "-debug"}},
      {{"", "-debug"}, false, "", {"", "-debug"}},
  };
  for (const auto& c : cases) {
    const Flags f = flagsOf(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(f.debug, c.debug) << where;
    EXPECT_EQ(f.replayFilename, c.replay) << where;
    EXPECT_EQ(f.positional, c.positional) << where;
  }
}

TEST(ParseFlags, BooleanSpellings) {
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(flagsOf({"-debug=" + v}).debug) << v;
  }
  for (std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(kindOf(ParseFlags({"-debug", "-debug=" + v})), "run") << v;
    EXPECT_FALSE(flagsOf({"-debug", "-debug=" + v}).debug) << v;
  }
}

TEST(ParseFlags, Errors) {
  const std::pair<Args, std::string> cases[] = {
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x", "y"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-Debug"}, "flag provided but not defined: -Debug"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=a\"b\\c"}, "invalid boolean value \"a\\\"b\\\\c\" for -debug: parse error"},
      {{"-debug=\n\t\x01"}, "invalid boolean value \"\\n\\t\\x01\" for -debug: parse error"},
      {{"-debug=\xc2\xa0z\xff"}, "invalid boolean value \"\\u00a0z\\xff\" for -debug: parse error"},
      {{"-debug=\xc3\xa9"}, "invalid boolean value \"\xc3\xa9\" for -debug: parse error"},
      {{"-replayfile"}, "flag needs an argument: -replayfile"},
      {{"-debug", "--replayfile"}, "flag needs an argument: -replayfile"},
      // The first bad flag decides, even when a help request follows.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  for (const auto& [args, message] : cases) {
    Expected<CommandLine> r = ParseFlags(args);
    ASSERT_EQ(kindOf(r), "error") << message;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(ParseFlags, HelpRequests) {
  for (Args args : {Args{"-h"}, Args{"--help"}, Args{"-help=1"}, Args{"-h=anything", "x"}, Args{"-debug", "-h"}}) {
    EXPECT_EQ(kindOf(ParseFlags(args)), "help") << ::testing::PrintToString(args);
  }
  // After the first positional argument nothing is a flag.
  EXPECT_EQ(kindOf(ParseFlags({"x", "-h"})), "run");
}

TEST(ParseFlags, VersionRequests) {
  for (Args args :
       {Args{"-version"}, Args{"--version"}, Args{"-version", "normalized-list", "x"}, Args{"-debug", "--version"}}) {
    EXPECT_EQ(kindOf(ParseFlags(args)), "version") << ::testing::PrintToString(args);
  }
  EXPECT_EQ(kindOf(ParseFlags({"normalized-list", "-version"})), "run");
  EXPECT_EQ(kindOf(ParseFlags({"-Version"})), "error");
  EXPECT_EQ(VersionLine("1.2.3"), "brimlet 1.2.3\n");
}

TEST(ParseFlags, NoInstallRecommends) {
  const std::pair<Args, bool> cases[] = {
      {{"x"}, false},
      {{"-no-install-recommends", "x"}, true},
      {{"--no-install-recommends", "x"}, true},
      {{"-no-install-recommends=false", "x"}, false},
      {{"-no-install-recommends", "-no-install-recommends=0", "x"}, false},
      {{"--no-install-recommends=T", "x"}, true},
  };
  for (const auto& [args, want] : cases) {
    const Flags f = flagsOf(args);
    EXPECT_EQ(f.noInstallRecommends, want) << ::testing::PrintToString(args);
    EXPECT_FALSE(f.debug);
  }
  Expected<CommandLine> bad = ParseFlags({"-no-install-recommends=yes"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid boolean value \"yes\" for -no-install-recommends: parse error");
}

// The flags that take a text, and the list of architectures, land in their
// fields; the last of several wins, as for every flag.
TEST(ParseFlags, ValueFlags) {
  const struct {
    Args args;
    std::string log, release, snapshot;
    std::vector<std::string> archs;
  } cases[] = {
      {{"x"}, "", "", "", {}},
      {{"-log", "run.log", "x"}, "run.log", "", "", {}},
      {{"--log=-debug", "x"}, "-debug", "", "", {}},
      {{"-log", "-debug", "x"}, "-debug", "", "", {}},
      {{"-release", "bookworm", "--release=12", "x"}, "", "12", "", {}},
      {{"-snapshot=20240926T000000Z", "x"}, "", "", "20240926T000000Z", {}},
      {{"-arch", "amd64", "x"}, "", "", "", {"amd64"}},
      {{"-arch=amd64,i386", "x"}, "", "", "", {"amd64", "i386"}},
      // Each item as given, empty ones included, for the command to judge.
      {{"-arch=,arm64,", "x"}, "", "", "", {"", "arm64", ""}},
      {{"-arch=i386", "-arch=", "x"}, "", "", "", {}},
  };
  for (const auto& c : cases) {
    const Flags f = flagsOf(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(f.logFilename, c.log) << where;
    EXPECT_EQ(f.release, c.release) << where;
    EXPECT_EQ(f.snapshot, c.snapshot) << where;
    EXPECT_EQ(f.archs, c.archs) << where;
    EXPECT_EQ(f.positional, Args{"x"}) << where;
  }
  for (std::string name : {"log", "release", "snapshot", "arch"}) {
    Expected<CommandLine> r = ParseFlags({"--" + name});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "flag needs an argument: -" + name);
  }
}

// Every boolean flag reads the same spellings into its own field, and a flag
// given is noted once, by its name, whatever its value.
TEST(ParseFlags, BooleanFlagsAndTheFlagsGiven) {
  const struct {
    std::string name;
    bool Flags::*field;
  } flags[] = {
      {"check", &Flags::check},   {"closure", &Flags::closure},
      {"debug", &Flags::debug},   {"installed-here", &Flags::installedHere},
      {"strict", &Flags::strict}, {"no-install-recommends", &Flags::noInstallRecommends},
      {"write", &Flags::write},
  };
  for (const auto& flag : flags) {
    EXPECT_TRUE(flagsOf({"-" + flag.name, "x"}).*flag.field) << flag.name;
    EXPECT_FALSE(flagsOf({"--" + flag.name + "=False", "x"}).*flag.field) << flag.name;
    const Flags f = flagsOf({"--" + flag.name + "=0", "-" + flag.name, "-debug", "x"});
    const std::vector<std::string_view> once = flag.name == "debug" ? std::vector<std::string_view>{"debug"}
                                                                    : std::vector<std::string_view>{flag.name, "debug"};
    EXPECT_EQ(f.given, once) << flag.name;
    Expected<CommandLine> bad = ParseFlags({"-" + flag.name + "=on"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid boolean value \"on\" for -" + flag.name + ": parse error");
  }
}

// The hint walks the whole table: every flag the parser knows, with one or
// two dashes and with a value, is named; nothing else is.
TEST(FlagHint, EveryFlagOfTheTable) {
  const std::vector<std::string_view> names = FlagNames();
  EXPECT_EQ(names.size(), 15u);
  for (std::string_view name : names) {
    const std::string n(name);
    const std::string hint = " It is the flag -" + n + ": flags go before the command.";
    for (const std::string& word : {"-" + n, "--" + n, "-" + n + "=1", "--" + n + "=x=y"}) {
      EXPECT_EQ(FlagHint(word), hint) << word;
      // What the parser knows ahead of the command is what the hint names after it.
      Expected<CommandLine> parsed = ParseFlags({word, "x"});
      EXPECT_TRUE(parsed || parsed.error().message.starts_with("invalid boolean value")) << word;
    }
  }
  for (std::string word : {"---debug", "-Debug", "-o", "-", "--", "-=debug", "debug", "", "-writes", "-y"})
    EXPECT_EQ(FlagHint(word), "") << word;
}

TEST(FlagsUsage, ExactText) { EXPECT_EQ(FlagsUsage("./brimlet"), kFlagsUsage); }

}  // namespace
}  // namespace brimlet
