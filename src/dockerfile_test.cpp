/*
 * Runs ReadDockerfile over small Dockerfile texts and compares the installs it finds, or the error
 * it gives, with values written out by hand. Cases pairs a text with its wanted installs; one test
 * walks that table, checking counts before it indexes and cutting the operands out of the text
 * again by their offsets. Two further tests cover the option list and the line of an error. Lines
 * count from 1.
 */
#include "dockerfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet {
namespace {

// An operand as the tests name it: its bytes in the file, its line, its
// word, whether it is literal.
struct Op {
  std::string written;
  size_t line;
  // The quotes are taken off, so 'a' gives a, while an expansion such as $X stays as written.
  std::string word;
  // False where an expansion or a pattern character occurs; "d*" counts as not literal even inside
  // its quotes.
  bool literal;
};

struct Want {
  size_t line;
  // The last one given wins: -t rel followed by --target-release=r2 leaves r2.
  std::string release;
  bool noRecommends;
  std::vector<Op> operands;
  // What stands between operands, without comment lines: where "# two" lies between curl and wget,
  // that line is dropped and the backslash, newline and indent remain. A lone operand gives one
  // space.
  std::string separator;
};

struct ReaderCase {
  std::string name;
  std::string text;
  // Empty means that the text must be read without an error and yield no install.
  std::vector<Want> installs;
};

std::vector<ReaderCase> Cases() {
  return {
      {"a plain install",
       "FROM debian\nRUN apt-get install -y curl wget\n",
       {{2, "", false, {{"curl", 2, "curl", true}, {"wget", 2, "wget", true}}, " "}}},
      {"after update and an assignment",
       "RUN apt-get update && DEBIAN_FRONTEND=noninteractive apt-get -y install --no-install-recommends curl\n",
       {{1, "", true, {{"curl", 1, "curl", true}}, " "}}},
      {"one per line",
       "RUN apt-get install -y \\\n    curl \\\n    wget \\\n && rm -rf x\n",
       {{1, "", false, {{"curl", 2, "curl", true}, {"wget", 3, "wget", true}}, " \\\n    "}}},
      {"comment lines inside",
       "RUN apt-get install \\\n  # one\n\n  curl \\\n# two\n  wget\nRUN x\n",
       {{1, "", false, {{"curl", 4, "curl", true}, {"wget", 6, "wget", true}}, " \\\n  "}}},
      {"quotes and expansions",
       "RUN apt install 'a' \"b\" $X ${Y} $(cat l) `c` \"d*\" e?\n",
       {{1,
         "",
         false,
         {{"'a'", 1, "a", true},
          {"\"b\"", 1, "b", true},
          {"$X", 1, "$X", false},
          {"${Y}", 1, "${Y}", false},
          {"$(cat l)", 1, "$(cat l)", false},
          {"`c`", 1, "`c`", false},
          {"\"d*\"", 1, "d*", false},
          {"e?", 1, "e?", false}},
         " "}}},
      {"options taking arguments",
       "RUN apt-get -o Dpkg::Options::=--force-confold -c /x install -t rel --target-release=r2 a\n",
       {{1, "r2", false, {{"a", 1, "a", true}}, " "}}},
      {"separators",
       "RUN a; apt-get install x || apt-get install y | apt install z & apt-get install w\n",
       {{1, "", false, {{"x", 1, "x", true}}, " "},
        {1, "", false, {{"y", 1, "y", true}}, " "},
        {1, "", false, {{"z", 1, "z", true}}, " "},
        {1, "", false, {{"w", 1, "w", true}}, " "}}},
      {"redirections are no operands",
       "RUN apt-get install -y a >/dev/null 2>&1 b </dev/null\n",
       {{1, "", false, {{"a", 1, "a", true}, {"b", 1, "b", true}}, " "}}},
      {"not installs", "RUN apt-get remove a && pip install b && echo apt-get install c\nCMD apt-get install d\n", {}},
      {"the escape directive",
       "# escape=`\nRUN apt-get install `\n  a `\n  b\nRUN echo \\\nRUN apt-get install c\n",
       {{2, "", false, {{"a", 3, "a", true}, {"b", 4, "b", true}}, " `\n  "},
        {6, "", false, {{"c", 6, "c", true}}, " "}}},
      {"a directive only at the top",
       "FROM x\n# escape=`\nRUN apt-get install a \\\n  b\n",
       {{3, "", false, {{"a", 3, "a", true}, {"b", 4, "b", true}}, " \\\n  "}}},
      {"CRLF",
       "RUN apt-get install \\\r\n  a \\\r\n  b\r\n",
       {{1, "", false, {{"a", 2, "a", true}, {"b", 3, "b", true}}, " \\\r\n  "}}},
      {"a heredoc script",
       "RUN <<EOF\napt-get update\napt-get install -y a \\\n  b\nEOF\nRUN apt-get install c\n",
       {{3, "", false, {{"a", 3, "a", true}, {"b", 4, "b", true}}, " \\\n  "},
        {6, "", false, {{"c", 6, "c", true}}, " "}}},
      {"a heredoc fed to another program",
       "RUN cat <<EOF > /x\napt-get install a\nEOF\nRUN apt-get install b\n",
       {{4, "", false, {{"b", 4, "b", true}}, " "}}},
      {"a heredoc of COPY", "COPY <<EOF /x\nRUN apt-get install a\nEOF\n", {}},
      {"the exec form",
       "RUN [\"apt-get\", \"install\", \"-y\", \"a\", \\\n  \"b\"]\n",
       {{1, "", false, {{"\"a\"", 1, "a", true}, {"\"b\"", 2, "b", true}}, ", \\\n  "}}},
      {"a RUN flag",
       "RUN --mount=type=cache,target=/var/cache/apt apt-get install a\n",
       {{1, "", false, {{"a", 1, "a", true}}, " "}}},
      {"a shell comment ends the instruction",
       "RUN apt-get install a # b \\\n  c\n",
       {{1, "", false, {{"a", 1, "a", true}}, " "}}},
      {"no final newline", "RUN apt-get install a", {{1, "", false, {{"a", 1, "a", true}}, " "}}},
  };
}

TEST(ReadDockerfile, FindsEachInstallAndItsOperands) {
  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const DockerfileReading r = ReadDockerfile(c.text);
    // The streamed message is evaluated only when the expectation fails, so an absent error is not
    // dereferenced.
    EXPECT_FALSE(r.error) << r.error->message;
    // Must stop the test on a mismatch, as the loop indexes both lists by the wanted count.
    ASSERT_EQ(r.installs.size(), c.installs.size());
    for (size_t i = 0; i < c.installs.size(); ++i) {
      const DockerInstall& got = r.installs[i];
      const Want& want = c.installs[i];
      EXPECT_EQ(got.line, want.line);
      EXPECT_EQ(got.targetRelease, want.release);
      EXPECT_EQ(got.noInstallRecommends, want.noRecommends);
      EXPECT_EQ(got.separator, want.separator);
      ASSERT_EQ(got.operands.size(), want.operands.size());
      for (size_t k = 0; k < want.operands.size(); ++k) {
        const DockerOperand& op = got.operands[k];
        // The offsets are bytes in the whole text, with end one past the operand.
        EXPECT_EQ(c.text.substr(op.begin, op.end - op.begin), want.operands[k].written);
        EXPECT_EQ(op.line, want.operands[k].line);
        EXPECT_EQ(op.word, want.operands[k].word);
        EXPECT_EQ(op.literal, want.operands[k].literal) << op.word;
      }
      // back() needs an operand, which each install in the table has. In "no final newline" the a
      // is at 20, so both sides are 21, the length of the text.
      EXPECT_EQ(got.appendAt, got.operands.back().end);
    }
  }
}

// Options from both sides of the word install end up in one list, in written order, and a separate
// argument such as rel is an entry of its own.
TEST(ReadDockerfile, KeepsOptionsWithTheirArguments) {
  const DockerfileReading r = ReadDockerfile("RUN apt-get -y -o A=b install -t rel -qq x\n");
  ASSERT_EQ(r.installs.size(), 1u);
  EXPECT_EQ(r.installs[0].options, (std::vector<std::string>{"-y", "-o", "A=b", "-t", "rel", "-qq"}));
  EXPECT_EQ(r.installs[0].program, "apt-get");
  EXPECT_FALSE(r.installs[0].execForm);
  EXPECT_TRUE(ReadDockerfile("RUN [\"apt\", \"install\", \"x\"]").installs.at(0).execForm);
}

TEST(ReadDockerfile, ReportsWhatCannotBeRead) {
  const std::pair<std::string, size_t> cases[] = {
      {"FROM x\nRUN apt-get install \\\n  'a\n", 3},
      {"RUN echo \"a\n", 1},
      {"RUN echo $(a\n", 1},
      {"FROM x\n\nRUN <<EOF\napt-get install a\n", 3},
  };
  for (const auto& [text, line] : cases) {
    const DockerfileReading r = ReadDockerfile(text);
    ASSERT_TRUE(r.error) << text;
    EXPECT_EQ(r.error->line, line) << text;
  }
  // A quote in another instruction is not the shell's.
  EXPECT_FALSE(ReadDockerfile("LABEL a=\"b\nRUN apt-get install c\n").error);
}

}  // namespace
}  // namespace brimlet
