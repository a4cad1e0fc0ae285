/*
 * Checks the splice alone with hand-written byte ranges, then the whole path: ReadDockerfile
 * parses a text, PinReplacements makes the edits, and ApplyReplacements gives the text to compare.
 * The layouts include continued lines, CRLF line ends, the exec form and a backquote escape.
 */
#include "dockerfile_pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet {
namespace {

TEST(ApplyReplacements, ReplacesByRangeAndKeepsTheRest) {
  EXPECT_EQ(ApplyReplacements("abcdef", {{4, 5, "E"}, {1, 2, "BB"}}), "aBBcdEf");
  // An insertion goes before a replacement that begins at the same place.
  EXPECT_EQ(ApplyReplacements("abc", {{1, 2, "X"}, {1, 1, "+"}}), "a+Xc");
  // Overlapping and out-of-range replacements are left out.
  EXPECT_EQ(ApplyReplacements("abcdef", {{1, 4, "X"}, {2, 3, "Y"}, {5, 9, "Z"}}), "aXef");
  // Offsets count both bytes of the line end, so b is at 3; an insertion at 4, the text's size, is
  // still in range.
  EXPECT_EQ(ApplyReplacements("a\r\nb", {{3, 4, "c"}, {4, 4, " d"}}), "a\r\nc d");
  EXPECT_EQ(ApplyReplacements("", {}), "");
}

TEST(PinReplacements, PinsAndAddsInTheLayout) {
  const std::string text = "RUN apt-get install \\\n    a \\\n    $X \\\n    b=1\nRUN true\n";
  const DockerfileReading r = ReadDockerfile(text);
  ASSERT_EQ(r.installs.size(), 1u);
  // The gap before b=1 is a blank, a backslash, a newline and four blanks, so each added pin gets
  // its own line. The nullopt leaves $X as it stands.
  const auto edits = PinReplacements(text, r.installs[0], {"a=2", std::nullopt, "b=2"}, {"c=3", "d=4"});
  EXPECT_EQ(ApplyReplacements(text, edits),
            "RUN apt-get install \\\n    a=2 \\\n    $X \\\n    b=2 \\\n    c=3 \\\n    d=4\nRUN true\n");
  // An operand already at its pin is no replacement.
  EXPECT_TRUE(
      PinReplacements("RUN apt install a=2", ReadDockerfile("RUN apt install a=2").installs[0], {"a=2"}, {}).empty());
}

TEST(PinReplacements, ExecFormGetsJsonStrings) {
  const std::string text = "RUN [\"apt-get\", \"install\", \"a\"]";
  const DockerfileReading r = ReadDockerfile(text);
  ASSERT_EQ(r.installs.size(), 1u);
  EXPECT_EQ(ApplyReplacements(text, PinReplacements(text, r.installs[0], {"a=1"}, {"b=2"})),
            "RUN [\"apt-get\", \"install\", \"a=1\", \"b=2\"]");
}

// Pinning its own output again changes nothing, whatever the layout.
TEST(PinReplacements, IdempotentOnItsOutput) {
  for (const std::string text : {"RUN apt-get install -y a\n", "RUN apt-get install \\\r\n  a\r\n",
                                 "RUN [\"apt\", \"install\", \"a\"]\n", "# escape=`\nRUN apt install `\n  a"}) {
    const auto first =
        ApplyReplacements(text, PinReplacements(text, ReadDockerfile(text).installs.at(0), {"a=1"}, {"b=2"}));
    // The first reading's offsets do not fit the changed text, so it is read afresh; two operands
    // show that the separator kept the added pin in the command.
    const DockerInstall again = ReadDockerfile(first).installs.at(0);
    ASSERT_EQ(again.operands.size(), 2u) << first;
    EXPECT_TRUE(PinReplacements(first, again, {"a=1", "b=2"}, {}).empty()) << first;
  }
}

}  // namespace
}  // namespace brimlet
