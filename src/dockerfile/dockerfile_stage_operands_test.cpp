// The stage reader's install operands from ARG and ENV (the names of a
// default and where each one's pin goes, or why it cannot be done) and the
// apt sources a stage adds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dockerfile_stage.h"

namespace brimlet {
namespace {

// Runs whole Dockerfiles, written as strings, through ReadDockerfile and ReadDockerStages and
// compares what the stages report. The first test follows install operands back to the ARG or ENV
// text that holds the package names, the second checks the notices for operands that cannot be
// pinned, and the third checks the apt sources each stage adds. Results are turned into short
// strings that begin with a line number, so the line breaks inside the sample texts are part of
// what is tested.
DockerStages read(const std::string& text) { return ReadDockerStages(text, ReadDockerfile(text)); }

// A name of a default as the tests name it: "LINE:WRITTEN".
struct VariableWant {
  // The index of the stage that installs the operand, which need not be the stage that defines the
  // variable.
  size_t stage;
  std::string variable;
  // The line of the instruction that gave the variable its value, while each entry of names has
  // its own line. With DEPS=$LIST, definedAt is 3 for the ENV but the name is "2:ca-certificates",
  // where the ARG wrote it.
  size_t definedAt;
  std::vector<std::string> names;
};

struct OperandCase {
  std::string name;
  std::string text;
  std::vector<VariableWant> variables;
};

TEST(ReadDockerStages, FindsTheNamesOfAnArgOrEnvDefault) {
  const std::vector<OperandCase> cases = {
      {"an ARG list",
       "FROM debian:12\nARG RUNTIME_PACKAGES=\"curl jq\"\nRUN apt-get install -y $RUNTIME_PACKAGES\n",
       {{0, "RUNTIME_PACKAGES", 2, {"2:curl", "2:jq"}}}},
      {"an ENV over continued lines, already pinned in part",
       "FROM debian:12\nENV BUILD_DEPS=\"gcc=4:12.2.0-3 \\\n    make\" OTHER=x\nRUN apt-get install ${BUILD_DEPS}\n",
       {{0, "BUILD_DEPS", 2, {"2:gcc=4:12.2.0-3", "3:make"}}}},
      {"the old ENV form",
       "FROM debian:12\nENV TOOLS git  openssh-client\nRUN apt-get install $TOOLS\n",
       {{0, "TOOLS", 2, {"2:git", "2:openssh-client"}}}},
      {"a global ARG declared in the stage, used quoted for one name",
       "ARG PKG=tini\nFROM debian:12\nARG PKG\nRUN apt-get install \"${PKG}\"\n",
       {{0, "PKG", 1, {"1:tini"}}}},
      {"an ENV of the parent stage, and one through another ARG",
       "FROM debian:12 AS base\nARG LIST='ca-certificates'\nENV TOOLS=git DEPS=$LIST\nFROM base\n"
       "RUN apt-get install $TOOLS $DEPS\n",
       {{1, "TOOLS", 3, {"3:git"}}, {1, "DEPS", 3, {"2:ca-certificates"}}}},
      {"one global default for two stages of one archive",
       "ARG PKGS=\"a b\"\nFROM debian:12\nARG PKGS\nRUN apt-get install $PKGS\nFROM debian:bookworm-slim\nARG PKGS\n"
       "RUN apt-get install $PKGS\n",
       {{0, "PKGS", 1, {"1:a", "1:b"}}, {1, "PKGS", 1, {"1:a", "1:b"}}}},
      {"ENV wins over ARG", "FROM debian:12\nARG X=a\nENV X=b\nRUN apt-get install $X\n", {{0, "X", 3, {"3:b"}}}},
  };
  for (const OperandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DockerStages r = read(c.text);
    // The stages refer to operands by index, install and then operand, so a reading of the same
    // text is needed to look them up.
    const DockerfileReading reading = ReadDockerfile(c.text);
    // The message is evaluated only when the check fails, and then there is a first notice to
    // show.
    EXPECT_TRUE(r.notices.empty()) << r.notices[0].text;
    std::vector<VariableWant> got;
    for (size_t s = 0; s < r.stages.size(); ++s) {
      for (const StageVariableOperand& v : r.stages[s].variables) {
        const std::string& word = reading.installs[v.install].operands[v.operand].word;
        // The word is expected without its quotes: the tini sample writes "${PKG}" in quotes and
        // still has to match.
        EXPECT_TRUE(word == "$" + v.variable || word == "${" + v.variable + "}") << word;
        VariableWant w{s, v.variable, v.definedAt, {}};
        for (const DockerOperand& n : v.names) {
          // begin and end are byte offsets into the whole Dockerfile, end not included. Cutting
          // the text there must give back the name exactly, because that is the place a pin would
          // be written.
          EXPECT_EQ(c.text.substr(n.begin, n.end - n.begin), n.word);
          EXPECT_EQ(n.kind, DockerOperand::kName);
          w.names.push_back(std::to_string(n.line) + ":" + n.word);
        }
        got.push_back(std::move(w));
      }
    }
    // Stops the test on a difference, since the loop below uses got's size to index the expected
    // list as well.
    ASSERT_EQ(got.size(), c.variables.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].stage, c.variables[i].stage);
      EXPECT_EQ(got[i].variable, c.variables[i].variable);
      EXPECT_EQ(got[i].definedAt, c.variables[i].definedAt);
      EXPECT_EQ(got[i].names, c.variables[i].names);
    }
  }
}

// Every operand here must give a notice and none may be listed as a variable. A quoted "$LIST" is
// refused because its default holds two names, which the shell would pass as one word. $SHARED is
// refused in both stages, as one default cannot hold versions for both debian:12 and ubuntu:24.04.
TEST(ReadDockerStages, SaysWhichOperandsCannotBePinnedWhereTheyStand) {
  const std::string text =
      "ARG SHARED=\"a b\"\n"
      "FROM debian:12\nARG SHARED\nARG NODEFAULT\nARG MIXED=\"curl $EXTRA\"\nARG LIST=\"x y\"\n"
      "RUN apt-get install $(cat /pkgs) lib${V}-dev $NOPE $NODEFAULT $MIXED \"$LIST\" $SHARED\n"
      "RUN PKGS=\"c d\" && apt-get install $PKGS\n"
      "RUN [\"apt-get\", \"install\", \"$LIST\"]\n"
      "FROM ubuntu:24.04\nARG SHARED\nRUN apt-get install \\\n  $SHARED\n";
  const DockerStages r = read(text);
  std::vector<std::string> got;
  for (const StageNotice& n : r.notices) {
    EXPECT_TRUE(n.unpinned);
    got.push_back(std::to_string(n.line) + " " + std::to_string(n.kind) + " " + n.subject);
  }
  const std::vector<std::string> want = {
      "7 " + std::to_string(StageNotice::kOperandUnread) + " $(cat /pkgs)",
      "7 " + std::to_string(StageNotice::kOperandUnread) + " lib${V}-dev",
      "7 " + std::to_string(StageNotice::kOperandShell) + " $NOPE",
      "7 " + std::to_string(StageNotice::kOperandNoDefault) + " $NODEFAULT",
      "7 " + std::to_string(StageNotice::kOperandNotPlain) + " $MIXED",
      "7 " + std::to_string(StageNotice::kOperandQuoted) + " \"$LIST\"",
      "7 " + std::to_string(StageNotice::kOperandStages) + " $SHARED",
      "8 " + std::to_string(StageNotice::kOperandShell) + " $PKGS",
      "9 " + std::to_string(StageNotice::kOperandUnread) + " \"$LIST\"",
      "13 " + std::to_string(StageNotice::kOperandStages) + " $SHARED",
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.stages[0].variables.empty());
  EXPECT_TRUE(r.stages[1].variables.empty());
  // Index 4 is the $MIXED entry of the list above, and index 6 below is the first $SHARED; a new
  // operand placed before them shifts both.
  EXPECT_EQ(r.notices[4].text,
            "$MIXED's default at line 5 is not a plain list of package names written out; it is not pinned");
  EXPECT_EQ(r.notices[6].text, "$SHARED's default serves stages with different archives; it is not pinned");
}

// A source in one line: "LINE KIND URI... SUITE..." with "official" last where it is.
std::string summary(const StageSource& s) {
  // s.kind is the index, so the names must keep the order of the kind's values, and a new kind
  // needs a name here.
  static const char* const kKinds[] = {"list", "deb822", "copied", "repository", "keyring", "script"};
  std::string out = std::to_string(s.line) + " " + kKinds[s.kind];
  for (const std::string& u : s.uris) out += " " + u;
  for (const std::string& u : s.suites) out += " " + u;
  if (s.official) out += " official";
  return out;
}

struct SourceCase {
  std::string name;
  std::string text;
  // One inner list for each stage, in file order, holding the summaries of that stage's sources in
  // order.
  std::vector<std::vector<std::string>> stages;
};

TEST(ReadDockerStages, FindsTheSourcesAStageAdds) {
  const std::vector<SourceCase> cases = {
      {"a keyring and a list through tee",
       "FROM node:22-bookworm\nRUN curl -fsSL https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key \\\n"
       "  | gpg --dearmor -o /etc/apt/keyrings/nodesource.gpg && \\\n"
       "  echo \"deb [signed-by=/etc/apt/keyrings/nodesource.gpg] https://deb.nodesource.com/node_20.x nodistro "
       "main\" | tee /etc/apt/sources.list.d/nodesource.list\n",
       {{"2 keyring https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key",
         "4 list https://deb.nodesource.com/node_20.x nodistro"}}},
      {"apt-key and a redirection",
       "FROM debian:12\nRUN curl -sS https://dl.yarnpkg.com/debian/pubkey.gpg | apt-key add - \\\n"
       " && echo \"deb https://dl.yarnpkg.com/debian/ stable main\" > /etc/apt/sources.list.d/yarn.list\n",
       {{"2 keyring", "3 list https://dl.yarnpkg.com/debian/ stable"}}},
      {"a deb822 heredoc, with an ARG",
       "FROM debian:12\nARG PG=https://apt.postgresql.org/pub/repos/apt\n"
       "RUN cat <<EOF > /etc/apt/sources.list.d/pgdg.sources\nTypes: deb\nURIs: ${PG}\nSuites: bookworm-pgdg\n"
       "Components: main\nEOF\n",
       {{"3 deb822 https://apt.postgresql.org/pub/repos/apt bookworm-pgdg"}}},
      {"a heredoc script that writes a list",
       "FROM debian:12\nRUN <<EOT\nset -e\ncat > /etc/apt/sources.list.d/x.list <<'EOF'\n"
       "deb https://example.com/apt $SUITE main\nEOF\napt-get update\nEOT\n",
       {{"4 list https://example.com/apt $SUITE"}}},
      {"add-apt-repository",
       "FROM ubuntu:22.04\nRUN add-apt-repository -y ppa:deadsnakes/ppa && add-apt-repository universe\n",
       {{"2 repository ppa:deadsnakes/ppa", "2 repository universe official"}}},
      {"a setup script, a downloaded list, a copied one",
       "FROM debian:12\nRUN curl -fsSL https://deb.nodesource.com/setup_20.x | sudo -E bash -\n"
       "RUN curl -sSL https://packages.microsoft.com/config/debian/12/prod.list -o "
       "/etc/apt/sources.list.d/mssql-release.list\n"
       "COPY --chmod=644 docker.list /etc/apt/sources.list.d/\n",
       {{"2 script https://deb.nodesource.com/setup_20.x",
         "3 copied https://packages.microsoft.com/config/debian/12/prod.list", "4 copied"}}},
      {"the archive's own: backports and a snapshot",
       "FROM debian:12\nRUN echo 'deb http://deb.debian.org/debian bookworm-backports main' > "
       "/etc/apt/sources.list.d/backports.list\n"
       "RUN printf 'deb http://snapshot.debian.org/archive/debian/20240926T000000Z bookworm main\\n' > "
       "/etc/apt/sources.list\n",
       {{"2 list http://deb.debian.org/debian bookworm-backports official",
         "3 list http://snapshot.debian.org/archive/debian/20240926T000000Z bookworm official"}}},
      {"a later stage keeps its parent's",
       "FROM debian:12 AS a\nRUN add-apt-repository ppa:x/y\nFROM a\nRUN add-apt-repository ppa:z/w\n",
       {{"2 repository ppa:x/y"}, {"2 repository ppa:x/y", "4 repository ppa:z/w"}}},
      {"no source added",
       "FROM debian:12\nRUN sed -i 's/deb.debian.org/ftp.de.debian.org/' /etc/apt/sources.list.d/debian.sources\n"
       "RUN rm -f /etc/apt/sources.list.d/x.list && cat /etc/apt/sources.list > /dev/null\n"
       "RUN curl -fsSL https://example.com/install.sh -o /tmp/i.sh\n",
       {{}}},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DockerStages r = read(c.text);
    // Must stop the test on a difference, because c.stages[s] is read for each stage found.
    ASSERT_EQ(r.stages.size(), c.stages.size());
    for (size_t s = 0; s < r.stages.size(); ++s) {
      std::vector<std::string> got;
      for (const StageSource& src : r.stages[s].sources) got.push_back(summary(src));
      EXPECT_EQ(got, c.stages[s]) << "stage " << s;
    }
  }
}

}  // namespace
}  // namespace brimlet
