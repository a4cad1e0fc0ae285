#include "commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "shared_testutil.h"

namespace brimlet {
namespace {

Flags flagsOf(const std::vector<std::string>& args) {
  Expected<CommandLine> parsed = ParseFlags(args);
  EXPECT_TRUE(parsed && std::holds_alternative<Flags>(*parsed));
  return parsed && std::holds_alternative<Flags>(*parsed) ? std::get<Flags>(*parsed) : Flags{};
}

// The two tables agree: every flag a command names is a flag of the parser
// and no general one, and every flag that is not general belongs to some
// command.
TEST(CommandTable, NamesOnlyFlagsOfTheFlagTable) {
  const std::vector<std::string_view> known = FlagNames();
  for (const CommandRow& row : Commands()) {
    EXPECT_TRUE(std::is_sorted(row.flags.begin(), row.flags.end())) << row.name;
    for (std::string_view flag : row.flags) {
      EXPECT_NE(std::find(known.begin(), known.end(), flag), known.end()) << row.name << " -" << flag;
      EXPECT_FALSE(IsGeneralFlag(flag)) << row.name << " -" << flag;
    }
  }
  for (std::string_view flag : known) {
    if (IsGeneralFlag(flag)) continue;
    const bool claimed = std::any_of(Commands().begin(), Commands().end(), [&](const CommandRow& row) {
      return std::find(row.flags.begin(), row.flags.end(), flag) != row.flags.end();
    });
    EXPECT_TRUE(claimed) << "-" << flag << " belongs to no command";
  }
  EXPECT_EQ(FindCommand("pin-dockerfile"), &Commands()[2]);
  EXPECT_EQ(FindCommand("Normalized-List"), nullptr);
  EXPECT_EQ(FindCommand(""), nullptr);
}

// A flag given with a command it does not apply to is refused, whatever its
// value; the general ones go with every command.
TEST(CommandTable, FlagsThatDoNotApplyAreRefused) {
  const struct {
    std::vector<std::string> flags;
    std::string command;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{"-write"}, "normalized-list", "-write does not apply to normalized-list: it is a flag of pin-dockerfile"},
      {{"-check=false"}, "install-list", "-check does not apply to install-list: it is a flag of pin-dockerfile"},
      {{"--closure"}, "normalized-list", "-closure does not apply to normalized-list: it is a flag of pin-dockerfile"},
      {{"-strict"}, "install-list", "-strict does not apply to install-list: it is a flag of pin-dockerfile"},
      {{"-installed-here"},
       "normalized-list",
       "-installed-here does not apply to normalized-list: it is a flag of pin-dockerfile"},
      {{"-no-install-recommends"},
       "pin-dockerfile",
       "-no-install-recommends does not apply to pin-dockerfile: it is a flag of install-list"},
      {{"-debug", "-write", "-closure"},
       "normalized-list",
       "-write does not apply to normalized-list: it is a flag of pin-dockerfile"},
      {{"-debug", "-log=x", "-replayfile=y"}, "normalized-list", ""},
      {{"-release=12", "-arch=amd64", "-snapshot=now"}, "normalized-list", ""},
      {{"-release=12", "-arch=amd64", "-snapshot=now", "-no-install-recommends"}, "install-list", ""},
      {{"-write", "-closure", "-strict", "-installed-here", "-release=12"}, "pin-dockerfile", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back(c.command);
    const Flags flags = flagsOf(args);
    const CommandRow* row = FindCommand(c.command);
    ASSERT_NE(row, nullptr);
    Expected<void> applies = CheckFlagsApply(*row, flags);
    EXPECT_EQ(applies ? "" : applies.error().message, c.refusal) << ::testing::PrintToString(args);
  }
}

// Only a command that surely or likely makes a second apt run has its first
// write the apt cache: pin-dockerfile only with -closure or several files,
// normalized-list only with several names.
TEST(CommandTable, AptRuns) {
  const struct {
    std::string command;
    std::vector<std::string> flags;
    size_t operands;
    int runs;
  } cases[] = {
      {"normalized-list", {}, 1, 1},
      {"normalized-list", {}, 2, 2},
      {"normalized-list", {"-debug"}, 5, 2},
      {"install-list", {}, 1, 2},
      {"install-list", {"-no-install-recommends"}, 3, 2},
      {"pin-dockerfile", {}, 1, 1},
      {"pin-dockerfile", {}, 4, 2},
      {"pin-dockerfile", {"-check"}, 1, 1},
      {"pin-dockerfile", {"-check"}, 2, 2},
      {"pin-dockerfile", {"-closure"}, 1, 2},
      {"pin-dockerfile", {"-closure=false"}, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindCommand(c.command)->aptRuns(flagsOf(c.flags), c.operands), c.runs)
        << c.command << " " << ::testing::PrintToString(c.flags) << " " << c.operands;
  }
}

TEST(CommandTable, UsageListsTheCommandsAfterTheFlags) {
  const std::string list = kCommandList;
  EXPECT_EQ(CommandList(), list);
  EXPECT_EQ(Usage("./brimlet"), FlagsUsage("./brimlet") + list);
}

}  // namespace
}  // namespace brimlet
