/*
 * Pins two texts byte for byte: the command line that replay uses as its key, and the failure
 * message of a record.
 */
#include "record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "record_testutil.h"

namespace brimlet {
namespace {

using namespace std::string_literals;

TEST(CmdLineTest, JoinsNameAndArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // Nothing is quoted or escaped, so different calls can share a line: no arguments and one empty
  // argument both leave just the name and a blank.
  const Case cases[] = {
      {"apt-cache",
       {"--quiet=0", "--no-all-versions", "show", "bash"},
       "apt-cache --quiet=0 --no-all-versions show bash"},
      {"ls", {}, "ls "},
      {"a", {""}, "a "},
      {"a", {"", "b"}, "a  b"},
      {"bash", {"-c", "x | y"}, "bash -c x | y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CmdLine(c.name, c.args), c.want) << c.name;
}

TEST(ErrorTest, NoneOnSuccessOtherwiseTheFormat) {
  EXPECT_EQ(Rec("apt-cache show x", "E: No packages found\n", 0).Error(), std::nullopt);
  EXPECT_EQ(Rec("apt-cache show x", "E: gone\n", 100).Error(),
            "Error encountered running apt-cache show x\nExited with status code 100; "
            "see combined std[out,err] below:\nE: gone\n");
  // The s suffix keeps the zero byte, and the %d must come out untouched because output is an
  // argument, not the format.
  EXPECT_EQ(Rec("false ", "a\0b%d"s, -1).Error(),
            "Error encountered running false \nExited with status code -1; "
            "see combined std[out,err] below:\na\0b%d"s);
}

}  // namespace
}  // namespace brimlet
