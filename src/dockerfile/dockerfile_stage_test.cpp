// The stages of small Dockerfiles: each stage's archive from its FROM, the
// ARGs before the first FROM, --platform, dpkg --add-architecture, an
// earlier stage as base; the snapshot it names and where the stamp's bytes
// are; what cannot be told, as notices at their lines.
#include "dockerfile_stage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <string>
#include <vector>

namespace brimlet {
namespace {

// A stage in one line: "LINE DIST/RELEASE [ARCH] +ADDED @STAMP <PARENT (alias)".
std::string summary(const DockerStage& s) {
  // A stage whose distribution is not known shows "?" for both distribution and release; the
  // parent is printed as its index, counted from 0, not as its line.
  std::string out = std::to_string(s.line) + " ";
  out += s.archive.distribution.empty() ? "?" : s.archive.distribution + "/" + s.archive.release;
  if (!s.archive.architecture.empty()) out += " [" + s.archive.architecture + "]";
  for (const std::string& a : s.archive.addedArchitectures) out += " +" + a;
  if (!s.archive.snapshot.empty()) out += " @" + s.archive.snapshot;
  if (s.parent) out += " <" + std::to_string(*s.parent);
  if (!s.alias.empty()) out += " (" + s.alias + ")";
  return out;
}

// A notice in one line: "LINE SUBJECT".
std::vector<std::string> notices(const DockerStages& r) {
  // Keeps the order of the notices, so a comparison with it also checks the order in which they
  // are given.
  std::vector<std::string> out;
  for (const StageNotice& n : r.notices) out.push_back(std::to_string(n.line) + " " + n.subject);
  return out;
}

// One Dockerfile and what is expected of it: a line of summary() for each stage and a line of
// notices() for each notice. An empty notices list means that none may appear.
struct StageCase {
  std::string name;
  std::string text;
  std::vector<std::string> stages;
  std::vector<std::string> notices;
};

// The same text goes to both readers, because the offsets in the result are offsets into it.
DockerStages read(const std::string& text) { return ReadDockerStages(text, ReadDockerfile(text)); }

TEST(ReadDockerStages, TellsEachStagesArchive) {
  // The line at the start of an expected stage is that of its FROM; it is 0 for the stage made of
  // instructions before the first FROM, or of a fragment without one. Architectures are expected
  // once each and in the order first added: i386, arm64 and i386 again give "+i386 +arm64". A
  // stage built on an earlier one repeats that stage's architectures.
  const std::vector<StageCase> cases = {
      {"one stage per FROM",
       "FROM debian:bookworm-slim AS build\nRUN apt-get install -y gcc\n"
       "FROM ubuntu:24.04\nRUN apt-get install -y curl\n",
       {"1 debian/bookworm", "3 ubuntu/noble"},
       {}},
      {"an ARG-selected base",
       "ARG PYTHON_VERSION=3.12\nARG DEBIAN_BASE=trixie\n"
       "FROM python:${PYTHON_VERSION}-slim-${DEBIAN_BASE}\n",
       {"3 debian/trixie"},
       {}},
      {"ARG forms: $X, a fallback, a default from another ARG",
       "ARG CODENAME=jammy\nARG IMAGE=ubuntu:$CODENAME\nFROM $IMAGE\nFROM debian:${RELEASE:-bullseye}\n",
       {"3 ubuntu/jammy", "4 debian/bullseye"},
       {}},
      {"an ARG without a default",
       "ARG RELEASE\nFROM debian:${RELEASE}\nFROM debian:${OTHER}-slim\n",
       {"2 ?", "3 ?"},
       {"2 debian:${RELEASE}", "3 debian:${OTHER}-slim"}},
      {"an unknown base, and a stage built from it",
       "FROM myorg/base:1 AS base\nFROM base\nRUN true\n",
       {"1 ?", "2 ? <0"},
       {"1 myorg/base:1"}},
      {"platforms",
       "FROM --platform=linux/arm64 debian:bookworm\nFROM --platform=linux/arm/v7 debian:12\n"
       "FROM --platform=$BUILDPLATFORM golang:1.23-bookworm\nARG X\nFROM --platform=windows/amd64 ubuntu:22.04\n",
       {"1 debian/bookworm [arm64]", "2 debian/bookworm [armhf]", "3 debian/bookworm", "5 ubuntu/jammy"},
       {"5 windows/amd64"}},
      {"a global platform ARG",
       "ARG TARGET=linux/386\nFROM --platform=${TARGET} ubuntu:noble\n",
       {"2 ubuntu/noble [i386]"},
       {}},
      {"added architectures, inherited by a later stage by name and by number",
       "FROM debian:bookworm AS one\nRUN dpkg --add-architecture i386 && apt-get update\n"
       "RUN dpkg --add-architecture arm64; dpkg --add-architecture i386\n"
       "FROM one\nFROM 0 AS Two\nFROM two\n",
       {"1 debian/bookworm +i386 +arm64", "4 debian/bookworm +i386 +arm64 <0", "5 debian/bookworm +i386 +arm64 <0",
        "6 debian/bookworm +i386 +arm64 <2"},
       {}},
      {"an architecture through an ARG, and one that cannot be read",
       "FROM --platform=linux/amd64 debian:trixie\nARG FOREIGN=armhf\nRUN dpkg --add-architecture \"$FOREIGN\"\n"
       "RUN dpkg --add-architecture amd64 && dpkg --add-architecture $(cat arch)\n",
       {"1 debian/trixie [amd64] +armhf"},
       {"4 $(cat arch)"}},
      {"a heredoc script",
       "FROM ubuntu:22.04\nRUN <<EOF\nset -e\ndpkg --add-architecture i386\nEOF\n",
       {"1 ubuntu/jammy +i386"},
       {}},
      {"aliases",
       "FROM debian:stable-slim\nFROM ubuntu\nFROM debian:testing\n",
       {"1 debian/trixie (stable)", "2 ubuntu/resolute (latest)", "3 debian/forky (testing)"},
       {"1 debian:stable-slim", "2 ubuntu", "3 debian:testing"}},
      {"a fragment without FROM", "RUN apt-get install -y curl\n", {"0 ?"}, {}},
      {"installs before the first FROM", "RUN apt-get install a\nFROM debian:12\n", {"0 ?", "2 debian/bookworm"}, {}},
      {"a line that only continues into nothing", "FROM debian:12\n \\\n\n", {"1 debian/bookworm"}, {}},
  };
  // The trace adds the case's name to each failure in this loop, since the lines alone would not
  // tell which Dockerfile failed.
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DockerStages r = read(c.text);
    // The streamed message is evaluated only when the expectation fails, which is when error holds
    // a value.
    EXPECT_FALSE(r.error) << r.error->message;
    std::vector<std::string> got;
    for (const DockerStage& s : r.stages) got.push_back(summary(s));
    EXPECT_EQ(got, c.stages);
    EXPECT_EQ(notices(r), c.notices);
  }
}

TEST(ReadDockerStages, SaysWhatItCouldNotTellAndWhy) {
  const DockerStages r = read("ARG RELEASE\nFROM debian:${RELEASE}\nFROM debian:stable\nFROM $(x)\n");
  // Stops the test here if the count differs, because the lines below index the notices.
  ASSERT_EQ(r.notices.size(), 3u);
  EXPECT_EQ(r.notices[0].kind, StageNotice::kUnknownBase);
  EXPECT_EQ(r.notices[0].text,
            "the release of debian:${RELEASE} cannot be told: ARG RELEASE has no default; this machine's apt is used "
            "for it");
  // An unknown base is marked unpinned, while the alias below is not: its release is known for
  // now, and the notice only advises naming it.
  EXPECT_TRUE(r.notices[0].unpinned);
  EXPECT_EQ(r.notices[1].kind, StageNotice::kAlias);
  // The release and the month are part of the expected text, so this string has to change whenever
  // the alias is read as another release, together with the "aliases" case of the test above.
  EXPECT_EQ(r.notices[1].text,
            "debian:stable is read as trixie, what stable names in January 2027; name the release to keep it so");
  EXPECT_FALSE(r.notices[1].unpinned);
  EXPECT_EQ(r.notices[2].text,
            "the release of $(x) cannot be told: it is not written out in the file; this machine's apt is used for it");
  // unknown holds just the reason, the same words that the first notice carries between its colon
  // and its semicolon.
  EXPECT_EQ(r.stages[0].unknown, "ARG RELEASE has no default");
  // The image is kept as expanded: ${RELEASE} has no value and leaves nothing after the colon.
  EXPECT_EQ(r.stages[0].image, "debian:");
}

TEST(ReadDockerStages, PlacesEveryInstallInItsStage) {
  // Four installs in three places: one before the first FROM, two joined by "&&" over a continued
  // line, and one in a heredoc script.
  const std::string text =
      "RUN apt-get install a\nFROM debian:12 AS x\nRUN apt-get install b && \\\n  apt-get install c\n"
      "FROM x\nRUN <<EOF\napt-get install d\nEOF\n";
  const DockerStages r = read(text);
  // Two FROMs but three stages, since the RUN before the first FROM gets a stage of its own, at
  // index 0.
  ASSERT_EQ(r.stages.size(), 3u);
  // The numbers count installs through the whole file and do not begin again at a stage: the two
  // of one RUN are 1 and 2, and the one in the heredoc is 3.
  EXPECT_EQ(r.stages[0].installs, (std::vector<size_t>{0}));
  EXPECT_EQ(r.stages[1].installs, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(r.stages[2].installs, (std::vector<size_t>{3}));
  EXPECT_EQ(r.stages[1].name, "x");
  // The image of a stage built on another is the name as the FROM gives it, here the first stage's
  // alias.
  EXPECT_EQ(r.stages[2].image, "x");
}

// A stamp as the tests name it: the stamp, the line that names it, and the
// line of its bytes ("-" where none are written out).
struct Stamp {
  std::string stamp;
  size_t line;
  std::string bytesLine;
};

// stages has one list for each stage, with its stamps in the order they are found. A stage without
// a snapshot needs an empty list, or the counts differ.
struct StampCase {
  std::string name;
  std::string text;
  std::vector<std::vector<Stamp>> stages;
};

// The line of an offset, counted from 1: each newline before the offset adds one, so a newline
// itself still belongs to the line it ends.
size_t lineOf(const std::string& text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) line += text[i] == '\n';
  return line;
}

TEST(ReadDockerStages, FindsTheSnapshotAndItsBytes) {
  // Both are 16 characters long, the length checked below. b is used in one case only, so that a
  // fixed answer could not pass them all.
  const std::string a = "20240926T000000Z", b = "20241001T120000Z";
  const std::vector<StampCase> cases = {
      {"a one-line source written out",
       "FROM debian:11\nRUN echo \"deb [check-valid-until=no] http://snapshot.debian.org/archive/debian/" + a +
           " bullseye main\" > /etc/apt/sources.list && \\\n"
           "    echo \"deb http://snapshot.debian.org/archive/debian-security/" +
           a + " bullseye-security main\" >> /etc/apt/sources.list\n",
       {{{a, 2, "2"}, {a, 3, "3"}}}},
      {"a deb822 heredoc through an ARG",
       "ARG SNAPSHOT=" + a +
           "\nFROM debian:12\nARG SNAPSHOT\n"
           "RUN cat <<EOF > /etc/apt/sources.list.d/debian.sources\nTypes: deb\n"
           "URIs: https://snapshot.debian.org/archive/debian/${SNAPSHOT}\nSuites: bookworm\nEOF\n",
       {{{a, 6, "1"}}}},
      {"a sed of the image's sources through an ENV",
       "FROM debian:12\nENV SNAPSHOT_URL=https://snapshot.debian.org/archive/debian/" + a +
           "\nRUN sed -i \"s|http://deb.debian.org/debian|${SNAPSHOT_URL}|\" /etc/apt/sources.list.d/debian.sources\n",
       {{{a, 3, "2"}}}},
      {"apt's own options",
       "FROM ubuntu:24.04\nARG STAMP=" + a + "\nRUN apt-get update --snapshot " + a +
           " && apt-get install -S $STAMP x\n"
           "RUN apt-get -o APT::Snapshot=" +
           a + " update; apt --snapshot=" + a + " install y; apt-get -S" + a + " update\n",
       {{{a, 3, "3"}, {a, 3, "2"}, {a, 4, "4"}, {a, 4, "4"}, {a, 4, "4"}}}},
      {"apt.conf and an Ubuntu snapshot URI",
       "FROM ubuntu:22.04\nRUN echo 'APT::Snapshot \"" + a +
           "\";' > /etc/apt/apt.conf.d/50snapshot\n"
           "COPY <<EOF /etc/apt/sources.list.d/ubuntu.sources\nURIs: http://snapshot.ubuntu.com/ubuntu/" +
           a + "\nEOF\n",
       {{{a, 2, "2"}, {a, 4, "4"}}}},
      {"a stamp a later stage inherits",
       "FROM debian:12 AS base\nRUN echo 'deb http://snapshot.debian.org/archive/debian/" + a +
           " bookworm main' > /etc/apt/sources.list\nFROM base\nFROM debian:12\n",
       {{{a, 2, "2"}}, {{a, 2, "2"}}, {}}},
      {"a stamp put together from parts has no bytes",
       "FROM debian:12\nARG DAY=20240926\nRUN apt-get update --snapshot ${DAY}T000000Z\n",
       {{{a, 3, "-"}}}},
      {"the same ARG for two stages",
       "ARG S=" + b +
           "\nFROM debian:12\nARG S\nRUN apt-get -S $S update\nFROM ubuntu:24.04\nARG S\n"
           "RUN apt-get -S \"${S}\" update\n",
       {{{b, 4, "1"}}, {{b, 7, "1"}}}},
      {"no snapshot: comments and other words",
       "FROM debian:12\n# http://snapshot.debian.org/archive/debian/" + a + "\nRUN echo snapshot\n",
       {{}}},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DockerStages r = read(c.text);
    EXPECT_FALSE(r.error) << r.error->message;
    // An assertion and not an expectation, because the loop below uses one index for both lists.
    ASSERT_EQ(r.stages.size(), c.stages.size());
    for (size_t s = 0; s < c.stages.size(); ++s) {
      const std::vector<StageStamp>& got = r.stages[s].stamps;
      ASSERT_EQ(got.size(), c.stages[s].size()) << "stage " << s;
      // The archive takes the first stamp of its stage, and an empty string where there is none.
      EXPECT_EQ(r.stages[s].archive.snapshot, got.empty() ? "" : got[0].stamp);
      for (size_t k = 0; k < got.size(); ++k) {
        const Stamp& want = c.stages[s][k];
        EXPECT_EQ(got[k].stamp, want.stamp);
        EXPECT_EQ(got[k].line, want.line) << k;
        // No bytes are shown by an empty range, whatever its position; the checks of length and
        // content would not apply.
        if (want.bytesLine == "-") {
          EXPECT_EQ(got[k].begin, got[k].end);
          continue;
        }
        ASSERT_EQ(got[k].end - got[k].begin, 16u);
        // Reads the text back at the offsets given: if they were off by one, by a quote for
        // instance, the 16 characters would not be the stamp.
        EXPECT_EQ(c.text.substr(got[k].begin, 16), want.stamp);
        EXPECT_EQ(std::to_string(lineOf(c.text, got[k].begin)), want.bytesLine) << k;
      }
    }
  }
}

TEST(ReadDockerStages, RefusesTwoStampsInOneStage) {
  const std::string text =
      "FROM debian:12\nRUN echo 'deb http://snapshot.debian.org/archive/debian/20240926T000000Z bookworm main' "
      "> /etc/apt/sources.list\nFROM debian:12\nRUN apt-get -S 20240101T000000Z update\n"
      "RUN apt-get -S 20240101T000000Z install a && \\\n  apt-get -S 20240202T000000Z install b\n";
  const DockerStages r = read(text);
  ASSERT_TRUE(r.error);
  // The error stands at the line of the stamp that differs, a continued line, and not at the line
  // where its RUN begins.
  EXPECT_EQ(r.error->line, 6u);
  EXPECT_EQ(r.error->message,
            "two snapshot stamps in one stage: 20240101T000000Z at line 4 and 20240202T000000Z at line 6");
}

TEST(ReadDockerStages, WarnsOfASnapshotWithoutAStamp) {
  const DockerStages r = read(
      "FROM debian:12\nRUN echo \"deb http://snapshot.debian.org/archive/debian/$(date +%Y%m%d) bookworm main\" "
      "> /etc/apt/sources.list\nRUN apt-get --snapshot \"$WHEN\" update\n");
  // The subject is the word as written, with its quotes and with nothing expanded, so that a
  // reader can find it in the file.
  EXPECT_EQ(notices(r),
            (std::vector<std::string>{
                "2 \"deb http://snapshot.debian.org/archive/debian/$(date +%Y%m%d) bookworm main\"", "3 \"$WHEN\""}));
  EXPECT_EQ(r.notices[1].kind, StageNotice::kStampUnread);
  // The option stands before the word because it was given as a separate argument.
  EXPECT_EQ(r.notices[1].text, "--snapshot \"$WHEN\" names no stamp that can be read here; the live archive is used");
  // With no stamp read, the snapshot stays empty even though the URI names the snapshot host.
  EXPECT_EQ(r.stages[0].archive.snapshot, "");
}

}  // namespace
}  // namespace brimlet

// The stage reader's install operands from ARG and ENV (the names of a
// default and where each one's pin goes, or why it cannot be done) and the
// apt sources a stage adds.
namespace brimlet {
namespace {

// A name of a default as the tests name it: "LINE:WRITTEN".
struct VariableWant {
  // The stage that uses the variable, as an index; it need not be the one that defines it, as the
  // case of a parent's ENV shows.
  size_t stage;
  std::string variable;
  // The line of the ARG or ENV that sets the variable. The names may stand on other lines: on a
  // continued line of the same default, or in another ARG.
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
    // Read a second time because the stages refer to installs and operands by index; the same text
    // gives the same indexes.
    const DockerfileReading reading = ReadDockerfile(c.text);
    // Each of these operands can be pinned, so a notice would be a failure; its text is looked at
    // only in that event.
    EXPECT_TRUE(r.notices.empty()) << r.notices[0].text;
    std::vector<VariableWant> got;
    for (size_t s = 0; s < r.stages.size(); ++s) {
      for (const StageVariableOperand& v : r.stages[s].variables) {
        const std::string& word = reading.installs[v.install].operands[v.operand].word;
        // The operand has to be the variable and nothing else. The quoted "${PKG}" is held to the
        // same comparison, so its word must come without the quotes.
        EXPECT_TRUE(word == "$" + v.variable || word == "${" + v.variable + "}") << word;
        VariableWant w{s, v.variable, v.definedAt, {}};
        for (const DockerOperand& n : v.names) {
          // The offsets have to lead to the name itself in the Dockerfile, not to the operand that
          // uses the variable, since this is where a pin would go.
          EXPECT_EQ(c.text.substr(n.begin, n.end - n.begin), n.word);
          EXPECT_EQ(n.kind, DockerOperand::kName);
          w.names.push_back(std::to_string(n.line) + ":" + n.word);
        }
        got.push_back(std::move(w));
      }
    }
    // The sizes are asserted first because got[i] and c.variables[i] are read side by side.
    ASSERT_EQ(got.size(), c.variables.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].stage, c.variables[i].stage);
      EXPECT_EQ(got[i].variable, c.variables[i].variable);
      EXPECT_EQ(got[i].definedAt, c.variables[i].definedAt);
      EXPECT_EQ(got[i].names, c.variables[i].names);
    }
  }
}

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
    // Each of these operands is left without a version, so each notice has to say so.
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
  // An operand with a notice must not be listed as a variable as well, or its default would still
  // be taken for one that can be pinned.
  EXPECT_TRUE(r.stages[0].variables.empty());
  EXPECT_TRUE(r.stages[1].variables.empty());
  EXPECT_EQ(r.notices[4].text,
            "$MIXED's default at line 5 is not a plain list of package names written out; it is not pinned");
  EXPECT_EQ(r.notices[6].text, "$SHARED's default serves stages with different archives; it is not pinned");
}

// A source in one line: "LINE KIND URI... SUITE..." with "official" last where it is.
std::string summary(const StageSource& s) {
  // Indexed by the number of the kind, so the order here must be that of the enumerators in
  // StageSource; a kind added there needs its word at the same place.
  static const char* const kKinds[] = {"list", "deb822", "copied", "repository", "keyring", "script"};
  std::string out = std::to_string(s.line) + " " + kKinds[s.kind];
  // URIs come first and then suites, with no mark between them, so an expected line has to keep
  // that order.
  for (const std::string& u : s.uris) out += " " + u;
  for (const std::string& u : s.suites) out += " " + u;
  if (s.official) out += " official";
  return out;
}

// stages has one list for each stage, with a line of summary() for each source; an empty list
// stands for a stage that adds none.
struct SourceCase {
  std::string name;
  std::string text;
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
    ASSERT_EQ(r.stages.size(), c.stages.size());
    for (size_t s = 0; s < r.stages.size(); ++s) {
      std::vector<std::string> got;
      // The order counts: a later stage lists its parent's sources first, with the lines they have
      // there, and then its own.
      for (const StageSource& src : r.stages[s].sources) got.push_back(summary(src));
      EXPECT_EQ(got, c.stages[s]) << "stage " << s;
    }
  }
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// The README's recipe of a snapshot for each release: every stage is read
// with its release and the one stamp, where -snapshot can move it.
TEST(ReadDockerStages, TheReadmesSnapshotRecipe) {
  // The path comes from the build. Binary mode leaves the line ends as they are in the file, which
  // the search for the fence below depends on.
  std::ifstream in(BRIMLET_README, std::ios::binary);
  ASSERT_TRUE(in) << BRIMLET_README;
  // The extra parentheses around the first argument keep the line from being parsed as the
  // declaration of a function.
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string head = "### Naming a snapshot, release by release";
  const size_t section = readme.find(head);
  // Fails here if the heading is reworded, instead of searching for a fence from a position that
  // does not exist.
  ASSERT_NE(section, std::string::npos);
  // The recipe is the first block after the heading whose fence is followed directly by a line
  // end; 4 is the length of that fence with its newline. The next such fence ends the text.
  const size_t begin = readme.find("```\n", section) + 4;
  const std::string text = readme.substr(begin, readme.find("```\n", begin) - begin);
  const DockerStages r = read(text);
  ASSERT_EQ(r.stages.size(), 4u) << text;
  const std::vector<std::string> want = {"debian/bullseye", "debian/bookworm", "ubuntu/jammy", "ubuntu/noble"};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(r.stages[i].archive.distribution + "/" + r.stages[i].archive.release, want[i]);
    EXPECT_EQ(r.stages[i].archive.snapshot, "20240926T000000Z");
    // Without this the loop below could pass by having nothing to check.
    EXPECT_FALSE(r.stages[i].stamps.empty());
    // An empty range would not equal the stamp, so this also requires that each one is written out
    // in one piece and can be replaced there.
    for (const StageStamp& stamp : r.stages[i].stamps)
      EXPECT_EQ(text.substr(stamp.begin, stamp.end - stamp.begin), "20240926T000000Z");
  }
  // Each stage installs curl alone: the stamp an option takes is no operand.
  const DockerfileReading reading = ReadDockerfile(text);
  // Four installs for the four stages; with the check of the operands below, this shows that the
  // stamp given to an option is not counted as a package.
  ASSERT_EQ(reading.installs.size(), 4u);
  for (const DockerInstall& install : reading.installs) {
    ASSERT_EQ(install.operands.size(), 1u) << install.line;
    EXPECT_EQ(install.operands[0].word, "curl");
  }
}

}  // namespace
}  // namespace brimlet
