/*
 * Checks the edits on small texts, first ApplyReplacements with hand-written ranges, then
 * PinReplacements on installs that ReadDockerfile finds. The latter tests compare whole rewritten
 * texts, so a changed byte outside the operands fails too.
 */
#include "dockerfile_pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet {
namespace {

// The pin of the install's operand that reads word.
OperandPin pinOf(const DockerInstall& install, std::string_view word, AptPackage pin) {
  // The result points into install.operands, so install must outlive it.
  for (const DockerOperand& op : install.operands)
    if (op.word == word) return OperandPin{&op, std::move(pin)};
  ADD_FAILURE() << "no operand " << word;
  return {};
}

TEST(ApplyReplacements, ReplacesByRangeAndKeepsTheRest) {
  EXPECT_EQ(ApplyReplacements("abcdef", {{4, 5, "E"}, {1, 2, "BB"}}), "aBBcdEf");
  // An insertion goes before a replacement that begins at the same place.
  EXPECT_EQ(ApplyReplacements("abc", {{1, 2, "X"}, {1, 1, "+"}}), "a+Xc");
  // Overlapping and out-of-range replacements are left out.
  EXPECT_EQ(ApplyReplacements("abcdef", {{1, 4, "X"}, {2, 3, "Y"}, {5, 9, "Z"}}), "aXef");
  // The insertion at 4 passes both bounds: it begins where the replacement [3, 4) ends, and 4 is
  // also the text's size.
  EXPECT_EQ(ApplyReplacements("a\r\nb", {{3, 4, "c"}, {4, 4, " d"}}), "a\r\nc d");
  EXPECT_EQ(ApplyReplacements("", {}), "");
}

TEST(PinReplacements, PinsAndAddsInTheLayout) {
  // $X gets no pin and must stay as written. The added pins follow b=1, each on its own continued
  // line like the operands before it.
  const std::string text = "RUN apt-get install \\\n    a \\\n    $X \\\n    b=1\nRUN true\n";
  const DockerfileReading r = ReadDockerfile(text);
  ASSERT_EQ(r.installs.size(), 1u);
  const DockerInstall& install = r.installs[0];
  const auto edits =
      PinReplacements(text, install, {pinOf(install, "a", {"a", "2"}), pinOf(install, "b=1", {"b", "2"})},
                      {{"c", "3"}, {"d:i386", "4"}});
  EXPECT_EQ(ApplyReplacements(text, edits),
            "RUN apt-get install \\\n    a=2 \\\n    $X \\\n    b=2 \\\n    c=3 \\\n    d:i386=4\nRUN true\n");
  // An operand already at its pin is no replacement.
  const DockerInstall pinnedAlready = ReadDockerfile("RUN apt install a:i386=2").installs[0];
  // The architecture is given with its colon, so the pin reads a:i386=2, equal to the operand's
  // bytes.
  EXPECT_TRUE(PinReplacements("RUN apt install a:i386=2", pinnedAlready,
                              {pinOf(pinnedAlready, "a:i386=2", {"a", "2", ":i386"})}, {})
                  .empty());
}

TEST(PinReplacements, ExecFormGetsJsonStrings) {
  const std::string text = "RUN [\"apt-get\", \"install\", \"a\"]";
  const DockerfileReading r = ReadDockerfile(text);
  ASSERT_EQ(r.installs.size(), 1u);
  // The value's range lies inside the JSON quotes, so a becomes a=1 within them, while b=2 brings
  // its own quotes.
  EXPECT_EQ(ApplyReplacements(
                text, PinReplacements(text, r.installs[0], {pinOf(r.installs[0], "a", {"a", "1"})}, {{"b", "2"}})),
            "RUN [\"apt-get\", \"install\", \"a=1\", \"b=2\"]");
}

// Pinning its own output again changes nothing, whatever the layout.
TEST(PinReplacements, IdempotentOnItsOutput) {
  for (const std::string text : {"RUN apt-get install -y a\n", "RUN apt-get install \\\r\n  a\r\n",
                                 "RUN [\"apt\", \"install\", \"a\"]\n", "# escape=`\nRUN apt install `\n  a"}) {
    const DockerInstall install = ReadDockerfile(text).installs.at(0);
    const auto first =
        ApplyReplacements(text, PinReplacements(text, install, {pinOf(install, "a", {"a", "1"})}, {{"b", "2"}}));
    // The first rewrite shifts offsets, so its output is read afresh before pinning again.
    const DockerInstall again = ReadDockerfile(first).installs.at(0);
    // Two operands show that the added b=2 was read as part of the same install.
    ASSERT_EQ(again.operands.size(), 2u) << first;
    EXPECT_TRUE(
        PinReplacements(first, again, {pinOf(again, "a=1", {"a", "1"}), pinOf(again, "b=2", {"b", "2"})}, {}).empty())
        << first;
  }
}

}  // namespace
}  // namespace brimlet
