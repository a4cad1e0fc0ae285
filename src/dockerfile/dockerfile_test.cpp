/*
 * Checks what ReadDockerfile finds in small Dockerfiles given as strings: the installs, their
 * operands with exact places in the text, the options, the errors and the installs it reports as
 * unread. Two tables drive the larger tests. The first compares each field of a reading with
 * expected values. The second goes a step further and sends the reading through PinReplacements
 * and ApplyReplacements, so that a wrong offset shows up as a wrong file. The remaining tests
 * cover option lists, error lines and the switches for recommended and suggested packages.
 */
#include "dockerfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dockerfile_pin.h"

namespace brimlet {
namespace {

// An operand as the tests name it: its bytes in the file, its line, its
// word, whether it is literal.
struct Op {
  // The operand's bytes with their quotes, as cut from the file by begin and end: 'a' is written
  // with three bytes, though its word is a.
  std::string written;
  // Counted from 1, and the operand's own line, which differs from the install's when a
  // continuation comes between them.
  size_t line;
  // The word without its quotes; an expansion such as ${Y} or $(cat l) stays as it is written.
  std::string word;
  // False for expansions and also for patterns: "d*" is not literal even in double quotes, nor is
  // e?.
  bool literal;
};

struct Want {
  size_t line;
  // Empty when no release is given. When several are, the last one counts: -t rel followed by
  // --target-release=r2 gives r2.
  std::string release;
  bool noRecommends;
  std::vector<Op> operands;
  // The bytes to put between the last operand and an added one, in the layout of the existing
  // operands: a blank on a shared line, the escape, line break and indent when they stand one per
  // line, and a comma as well in the exec form.
  std::string separator;
};

struct ReaderCase {
  std::string name;
  std::string text;
  // In file order; empty when the text holds nothing that should be read as an install.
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
    // gtest evaluates the streamed message only when the check fails, so error is dereferenced
    // only when it is set.
    EXPECT_FALSE(r.error) << r.error->message;
    // An assertion and not an expectation, because the loop below indexes r.installs by the
    // expected count.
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
        // begin and end are offsets into the whole file, with end just past the operand, also for
        // an operand inside a heredoc.
        EXPECT_EQ(c.text.substr(op.begin, op.end - op.begin), want.operands[k].written);
        EXPECT_EQ(op.line, want.operands[k].line);
        EXPECT_EQ(op.word, want.operands[k].word);
        // There are several literal kinds, so the test only asks whether the operand is the one
        // kind that is not.
        EXPECT_EQ(op.kind != DockerOperand::kNotLiteral, want.operands[k].literal) << op.word;
      }
      // An added operand goes straight after the last one, ahead of anything that follows, such as
      // the "&& rm -rf x" on a later line. back() needs an operand, and each expected install has
      // at least one.
      EXPECT_EQ(got.appendAt, got.operands.back().end);
    }
  }
}

TEST(ReadDockerfile, KeepsOptionsWithTheirArguments) {
  // Options stand on both sides of the word install here. They are expected in one list in their
  // written order, each separate argument as an entry of its own, without the word install and the
  // operand.
  const DockerfileReading r = ReadDockerfile("RUN apt-get -y -o A=b install -t rel -qq x\n");
  ASSERT_EQ(r.installs.size(), 1u);
  EXPECT_EQ(r.installs[0].options, (std::vector<std::string>{"-y", "-o", "A=b", "-t", "rel", "-qq"}));
  EXPECT_EQ(r.installs[0].program, "apt-get");
  EXPECT_FALSE(r.installs[0].execForm);
  // at(0) throws when no install was read, where an index would be undefined.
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
    // Must stop the test on failure, since the next line dereferences the error.
    ASSERT_TRUE(r.error) << text;
    EXPECT_EQ(r.error->line, line) << text;
  }
  // A quote in another instruction is not the shell's.
  EXPECT_FALSE(ReadDockerfile("LABEL a=\"b\nRUN apt-get install c\n").error);
}

// Every form in which the shell runs an install: the file with each name
// operand pinned (NAME=9, in the operand's own quotes) and z=0 added after
// each install's last operand, and the places noted as not pinned.
struct FormCase {
  std::string name;
  std::string text;
  // The whole file after the edits. Where it equals text, nothing may be pinned or added.
  std::string pinned;
  // Line and reason of each place noted, in the order in which the reader reports them, since the
  // vectors are compared element by element.
  std::vector<std::pair<size_t, DockerUnread::Why>> unread;
};

// A pin replaces a version that is already there, so "tar=1.0" becomes "tar=9" inside its quotes.
// A word made of pieces has no single pair of quotes to keep, so 'gz'ip becomes gzip=9. Inside a
// shell string, z=0 has to land before the closing quote of that string, or it would become an
// argument of the outer shell. Patterns such as '~nb', empty operands and ./app.deb stay as they
// are.
std::vector<FormCase> FormCases() {
  using U = DockerUnread;
  return {
      {"prefixes with options",
       "RUN sudo -E -u root apt-get install a && env -i -u X V=1 apt-get install b\n"
       "RUN nice -n 5 timeout -s KILL 600 eatmydata apt-get install c; nohup nice -5 apt install d\n",
       "RUN sudo -E -u root apt-get install a=9 z=0 && env -i -u X V=1 apt-get install b=9 z=0\n"
       "RUN nice -n 5 timeout -s KILL 600 eatmydata apt-get install c=9 z=0; nohup nice -5 apt install d=9 z=0\n",
       {}},
      {"apt's snapshot option takes its stamp",
       "RUN apt-get install --snapshot 20240926T000000Z -y a && apt install -S 20240926T000000Z b -S${S}\n",
       "RUN apt-get install --snapshot 20240926T000000Z -y a=9 z=0 && apt install -S 20240926T000000Z b=9 -S${S} "
       "z=0\n",
       {}},
      {"xargs pins what it names and says what it adds",
       "RUN cat l | xargs -r -n 1 apt-get install -y a\n",
       "RUN cat l | xargs -r -n 1 apt-get install -y a=9 z=0\n",
       {{1, U::kXargsInput}}},
      {"a prefix option that cannot be followed",
       "RUN sudo --bogus apt-get install a\nRUN sudo --bogus true\n",
       "RUN sudo --bogus apt-get install a\nRUN sudo --bogus true\n",
       {{1, U::kUnknownOption}}},
      {"prefixes that run nothing", "RUN command -v apt-get install a\n", "RUN command -v apt-get install a\n", {}},
      {"sh -c and bash -c strings, quotes kept inside",
       "RUN sh -c \"apt-get install a 'b' \\\"c=1\\\"\" && bash -ec 'apt-get install -y d \"e\"'\n",
       "RUN sh -c \"apt-get install a=9 'b=9' \\\"c=9\\\" z=0\" && bash -ec 'apt-get install -y d=9 \"e=9\" z=0'\n",
       {}},
      {"a shell string in a shell string",
       "RUN sh -c \"bash -c 'apt-get install a'\"\n",
       "RUN sh -c \"bash -c 'apt-get install a=9 z=0'\"\n",
       {}},
      {"the exec form's shell",
       "RUN [\"/bin/sh\", \"-c\", \"apt-get update && apt-get install -y a \\\"b\\\"\"]\n",
       "RUN [\"/bin/sh\", \"-c\", \"apt-get update && apt-get install -y a=9 \\\"b=9\\\" z=0\"]\n",
       {}},
      {"quotes kept",
       "RUN apt-get install 'gzip' \"tar=1.0\" x\n",
       "RUN apt-get install 'gzip=9' \"tar=9\" x=9 z=0\n",
       {}},
      {"a word of several pieces is replaced whole",
       "RUN apt-get install 'gz'ip\n",
       "RUN apt-get install gzip=9 z=0\n",
       {}},
      {"an operand split by the string around it",
       "RUN sh -c 'apt-get install a'b\n",
       "RUN sh -c 'apt-get install a'b\n",
       {{1, U::kSplitWord}}},
      {"an operand in the gap between an enclosing string's quotes",
       "RUN sh -c 'sh -c \"apt install 'b'\"'\n",
       "RUN sh -c 'sh -c \"apt install 'b'\"'\n",
       {{1, U::kSplitWord}}},
      {"a shell with options reads its here-document",
       "RUN bash -ex <<EOF\napt-get install a\nEOF\nRUN sh -o pipefail <<-X\n\tapt-get install b\n\tX\n",
       "RUN bash -ex <<EOF\napt-get install a=9 z=0\nEOF\nRUN sh -o pipefail <<-X\n\tapt-get install b=9 z=0\n\tX\n",
       {}},
      {"a shell reads the last of its here-documents",
       "RUN bash <<A <<B\napt-get install a\nA\napt-get install b\nB\n",
       "RUN bash <<A <<B\napt-get install a\nA\napt-get install b=9 z=0\nB\n",
       {}},
      {"the exec form without a shell",
       "RUN [\"sudo\", \"-E\", \"apt-get\", \"install\", \"a\"]\n",
       "RUN [\"sudo\", \"-E\", \"apt-get\", \"install\", \"a=9\", \"z=0\"]\n",
       {}},
      {"here-documents no command reads",
       "RUN <<A <<B\napt-get install a\nA\napt-get install b\nB\n",
       "RUN <<A <<B\napt-get install a\nA\napt-get install b\nB\n",
       {{2, U::kNotRun}, {4, U::kNotRun}}},
      {"a here-document inside a script is data",
       "RUN <<EOF\ncat > /x <<CONF\napt-get install no\nCONF\nsh <<S\napt-get install a\nS\nEOF\n",
       "RUN <<EOF\ncat > /x <<CONF\napt-get install no\nCONF\nsh <<S\napt-get install a=9 z=0\nS\nEOF\n",
       {}},
      {"a here-document for another program",
       "RUN <<EOF python3\napt-get install a\nEOF\nRUN <<EOF sh\napt-get install b\nEOF\n",
       "RUN <<EOF python3\napt-get install a\nEOF\nRUN <<EOF sh\napt-get install b=9 z=0\nEOF\n",
       {}},
      {"a script for another interpreter",
       "RUN <<EOF\n#!/usr/bin/env python3\napt-get install a\nEOF\n",
       "RUN <<EOF\n#!/usr/bin/env python3\napt-get install a\nEOF\n",
       {}},
      {"ONBUILD RUN", "ONBUILD RUN apt-get install a\n", "ONBUILD RUN apt-get install a=9 z=0\n", {}},
      {"aptitude", "RUN aptitude -y -R install a '~nb' c\n", "RUN aptitude -y -R install a=9 '~nb' c=9 z=0\n", {}},
      {"empty operands are no names",
       "RUN [\"apt-get\", \"install\", \"\", \"a\"]\nRUN apt-get install '' b\n",
       "RUN [\"apt-get\", \"install\", \"\", \"a=9\", \"z=0\"]\nRUN apt-get install '' b=9 z=0\n",
       {}},
      {"a local package file", "RUN apt-get install ./app.deb a\n", "RUN apt-get install ./app.deb a=9 z=0\n", {}},
      {"arithmetic is no here-document",
       "RUN (( x = 1<<2 )) && apt-get install a\nRUN for ((i=0;i<2;i++)); do apt-get install b; done\n",
       "RUN (( x = 1<<2 )) && apt-get install a=9 z=0\nRUN for ((i=0;i<2;i++)); do apt-get install b=9 z=0; done\n",
       {}},
      {"arithmetic is no operand",
       "RUN apt-get install -y a \\\n(( x = 1<<2 ))# `\n",
       "RUN apt-get install -y a=9 z=0 \\\n(( x = 1<<2 ))# `\n",
       {}},
      {"a continuation that ends a script's last word",
       "RUN <<EOF\napt-get install -y a\\\nEOF\n",
       "RUN <<EOF\napt-get install -y a=9 z=0\\\nEOF\n",
       {}},
      {"a byte order mark before the escape directive",
       "\xEF\xBB\xBF# escape=`\nRUN apt-get install `\n  a\n",
       "\xEF\xBB\xBF# escape=`\nRUN apt-get install `\n  a=9 `\n  z=0\n",
       {}},
  };
}

TEST(ReadDockerfile, ReadsEveryFormTheShellRuns) {
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.name);
    const DockerfileReading r = ReadDockerfile(c.text);
    ASSERT_FALSE(r.error) << r.error->message;
    // Edits from all installs are gathered first and applied together, because their places refer
    // to the unedited c.text.
    std::vector<Replacement> edits;
    for (const DockerInstall& install : r.installs) {
      std::vector<OperandPin> pins;
      // Only operands of kind kName get a pin. The name ends at the first '=': "tar=1.0" gives
      // tar, and a word without one is taken whole, as find then returns npos. Each pin holds a
      // pointer into r.installs, so r must stay unchanged while the pins are in use.
      for (const DockerOperand& op : install.operands)
        if (op.kind == DockerOperand::kName)
          pins.push_back(OperandPin{&op, {op.word.substr(0, op.word.find('=')), "9"}});
      for (Replacement& e : PinReplacements(c.text, install, pins, {{"z", "0"}})) edits.push_back(std::move(e));
    }
    EXPECT_EQ(ApplyReplacements(c.text, edits), c.pinned);
    std::vector<std::pair<size_t, DockerUnread::Why>> unread;
    for (const DockerUnread& u : r.unread) unread.emplace_back(u.line, u.why);
    // Compared even when c.unread is empty, so a report that is not expected fails the case too.
    EXPECT_EQ(unread, c.unread);
  }
}

// apt-get's and apt's booleans as they read them, the last one winning; a
// boolean word after a flag is its value, not an operand.
TEST(ReadDockerfile, ReadsRecommendsAndSuggestsAsAptDoes) {
  struct Case {
    // Placed between install and the package name, so a value word that was not consumed would
    // show up as a second operand.
    std::string options;
    bool noRecommends, suggests;
  };
  // The first row gives the defaults: recommended packages on, suggested ones off. An explicit
  // value outweighs the "no-" prefix: --no-install-recommends=true turns them on and =false turns
  // them off. Case does not matter, and an empty or unknown value, as in
  // APT::Install-Recommends=garbage, reads as off. The short -o and the long --option set the same
  // switch as the flags, and the later setting wins. In the last two rows "false" and "2" are
  // values of -y and -q and change neither switch.
  const Case cases[] = {
      {"", false, false},
      {"--no-install-recommends", true, false},
      {"--install-recommends=false", true, false},
      {"--install-recommends=no", true, false},
      {"--install-recommends=0", true, false},
      {"--install-recommends=off", true, false},
      {"--install-recommends=Disable", true, false},
      {"--install-recommends=", true, false},
      {"--no-install-recommends=true", false, false},
      {"--no-install-recommends=false", true, false},
      {"--without-install-recommends", true, false},
      {"--no-install-recommends yes", false, false},
      {"--install-recommends false", true, false},
      {"--no-install-recommends --install-recommends", false, false},
      {"-o APT::Install-Recommends=0", true, false},
      {"-o apt::install-recommends=FALSE", true, false},
      {"-oAPT::Install-Recommends=garbage", true, false},
      {"-o APT::Install-Recommends=", true, false},
      {"--option=APT::Install-Recommends=true --no-install-recommends", true, false},
      {"--install-suggests", false, true},
      {"--install-suggests=no", false, false},
      {"--no-install-recommends --install-suggests", true, true},
      {"-o APT::Install-Suggests=1", false, true},
      {"-y false", false, false},
      {"-q 2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const DockerfileReading r = ReadDockerfile("RUN apt-get install " + c.options + " mutt\n");
    ASSERT_EQ(r.installs.size(), 1u);
    EXPECT_EQ(r.installs[0].noInstallRecommends, c.noRecommends);
    EXPECT_EQ(r.installs[0].installSuggests, c.suggests);
    // One operand proves that words such as yes, false or 2 were taken as values. The count is
    // asserted first because the next line reads element 0.
    ASSERT_EQ(r.installs[0].operands.size(), 1u);
    EXPECT_EQ(r.installs[0].operands[0].word, "mutt");
  }
  // For aptitude -R turns recommended packages off and -r turns them on again, so with both given
  // the later -r decides.
  EXPECT_TRUE(ReadDockerfile("RUN aptitude install -R a\n").installs.at(0).noInstallRecommends);
  EXPECT_FALSE(ReadDockerfile("RUN aptitude install -R -r a\n").installs.at(0).noInstallRecommends);
}

}  // namespace
}  // namespace brimlet
