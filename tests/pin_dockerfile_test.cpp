// pin-dockerfile against the real apt over a hermetic cache: a table of
// small Dockerfiles with their pinned text, apt-get's simulation taking
// every pinned install command, the reports of bad input, and a recorded
// run replayed where no apt exists.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apt_e2e.h"
#include "pin_dockerfile_testutil.h"

namespace {

using namespace apt_e2e;
using namespace pin_e2e;

// One pinned install command as apt-get is handed it: its options that
// matter and its operands.
struct Install {
  // Goes word for word into the simulated command ahead of the pins, so it holds only what changes
  // apt-get's choice, such as "-t elder". Options like -y are left out, and empty means none.
  std::string options;
  // Separated by single spaces, in the order they have in the output. The first one is what the
  // test looks for in the text.
  std::string pins;
};

// One row of the table that three tests share: in must become out, apt-get must take each entry of
// installs, and out given as input must come back unchanged. A new row is therefore held to all
// three.
struct PinCase {
  std::string name;
  // Runs the program with -closure and -installed-here. It also decides how strict the simulation
  // check is: the same set of packages when true, at least the named ones when false.
  bool closure;
  std::string in;
  std::string out;
  // They must stand in the order of out, because the search for them only moves forward through
  // the text. Empty where out has no install command.
  std::vector<Install> installs;  // every install command of out
  std::string err;                // the warnings
};

// The warning of a Dockerfile named "Dockerfile" with no install to pin.
const std::string kNothingToPin =
    "brimlet: warning: Dockerfile: no apt-get, apt or aptitude install command; nothing to pin\n";

// The warning for www-browser, which two packages provide.
const std::string kSeveral =
    "www-browser is a virtual package with several providers (w3m, lynx): replaced by w3m, the first apt lists; "
    "name the one you mean\n";

// Builds the table anew at each call. Everything around the pins is literal text, so a row also
// proves that spacing, continuations, quotes, comments and line ends come through byte for byte.
std::vector<PinCase> Cases() {
  return {
      {"one line after an update",
       false,
       "FROM debian:trixie\nRUN apt-get update && apt-get install -y curl wget\n",
       "FROM debian:trixie\nRUN apt-get update && apt-get install -y " + C + " " + W + "\n",
       {{"", C + " " + W}},
       ""},
      {"one operand per line, the closure after the last",
       true,
       "RUN apt-get update \\\n"
       " && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \\\n"
       "      curl \\\n"
       "      jq \\\n"
       " && rm -rf /var/lib/apt/lists/*\n",
       "RUN apt-get update \\\n"
       " && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \\\n"
       "      " +
           C +
           " \\\n"
           "      " +
           J +
           " \\\n"
           "      " +
           L +
           " \\\n"
           "      " +
           LJ +
           " \\\n"
           " && rm -rf /var/lib/apt/lists/*\n",
       {{"--no-install-recommends", C + " " + J + " " + L + " " + LJ}},
       ""},
      {"a stale pin is refreshed",
       false,
       "RUN apt-get install -y curl=7.88.1-10+deb12u5\n",
       "RUN apt-get install -y " + C + "\n",
       {{"", C}},
       ""},
      {"an architecture is kept",
       false,
       "RUN apt-get install -y curl:amd64\n",
       "RUN apt-get install -y curl:amd64=7.88.1-10+deb12u15\n",
       {{"", "curl:amd64=7.88.1-10+deb12u15"}},
       ""},
      {"a target release gives its versions",
       true,
       "RUN apt-get install -t elder -y curl\nRUN apt-get --target-release=elder install curl=7.74.0-1.3+deb11u1\n",
       "RUN apt-get install -t elder -y " + EC + " " + EL + "\nRUN apt-get --target-release=elder install " + EC + " " +
           EL + "\n",
       {{"-t elder", EC + " " + EL}, {"-t elder", EC + " " + EL}},
       ""},
      {"a virtual name becomes its provider",
       false,
       "RUN apt-get install -y awk make\n",
       "RUN apt-get install -y " + M + " " + MK + "\n",
       {{"", M + " " + MK}},
       "brimlet: warning: Dockerfile:1: awk is a virtual package: replaced by its provider mawk\n"},
      {"a virtual name of several providers names them all, in every command",
       false,
       "RUN apt-get install -y www-browser\nRUN apt-get install \\\n  make www-browser\n",
       "RUN apt-get install -y " + WB + "\nRUN apt-get install \\\n  " + MK + " " + WB + "\n",
       {{"", WB}, {"", MK + " " + WB}},
       "brimlet: warning: Dockerfile:1: " + kSeveral + "brimlet: warning: Dockerfile:3: " + kSeveral},
      {"operands that are not names are left, each with why",
       false,
       "FROM debian:trixie\nRUN apt-get install -y $PKGS ${EXTRA} \\\n  $(cat list) \"lib*\" wget\n",
       "FROM debian:trixie\nRUN apt-get install -y $PKGS ${EXTRA} \\\n  $(cat list) \"lib*\" " + W + "\n",
       {{"", W}},
       "brimlet: warning: Dockerfile:2: $PKGS is set by the shell or the build, not by an ARG or ENV of the file; "
       "it is not pinned\n"
       "brimlet: warning: Dockerfile:2: ${EXTRA} is set by the shell or the build, not by an ARG or ENV of the file; "
       "it is not pinned\n"
       "brimlet: warning: Dockerfile:3: $(cat list) is not $NAME or ${NAME} of an ARG or ENV; it is not pinned\n"
       "brimlet: warning: Dockerfile:3: \"lib*\" is not $NAME or ${NAME} of an ARG or ENV; it is not pinned\n"},
      {"CRLF line ends",
       true,
       "FROM debian:trixie\r\nRUN apt-get install -y \\\r\n    curl \\\r\n    wget\r\nCMD [\"sh\"]\r\n",
       "FROM debian:trixie\r\nRUN apt-get install -y \\\r\n    " + C + " \\\r\n    " + W + " \\\r\n    " + L +
           "\r\nCMD [\"sh\"]\r\n",
       {{"", C + " " + W + " " + L}},
       ""},
      {"the escape directive",
       false,
       "# escape=`\nFROM debian:trixie\nRUN apt-get install -y `\n    curl `\n    wget\nRUN echo \\\n",
       "# escape=`\nFROM debian:trixie\nRUN apt-get install -y `\n    " + C + " `\n    " + W + "\nRUN echo \\\n",
       {{"", C + " " + W}},
       ""},
      {"a heredoc",
       true,
       "RUN <<EOF\nset -e\napt-get update\napt-get install -y jq\nEOF\nRUN echo done\n",
       "RUN <<EOF\nset -e\napt-get update\napt-get install -y " + J + " " + LJ + "\nEOF\nRUN echo done\n",
       {{"", J + " " + LJ}},
       ""},
      {"the exec form",
       true,
       "RUN [\"apt-get\", \"install\", \"-y\", \"jq\"]\n",
       "RUN [\"apt-get\", \"install\", \"-y\", \"" + J + "\", \"" + LJ + "\"]\n",
       {{"", J + " " + LJ}},
       ""},
      {"comment lines inside the instruction",
       false,
       "RUN apt-get install -y \\\n# the client\n    curl \\\n    # and a friend\n    wget\n",
       "RUN apt-get install -y \\\n# the client\n    " + C + " \\\n    # and a friend\n    " + W + "\n",
       {{"", C + " " + W}},
       ""},
      {"commands that are not installs",
       true,
       "RUN apt-get remove -y curl && pip install curl && apt-get update\nRUN echo apt-get install curl\n"
       "CMD [\"apt-get\", \"install\", \"curl\"]\n",
       "RUN apt-get remove -y curl && pip install curl && apt-get update\nRUN echo apt-get install curl\n"
       "CMD [\"apt-get\", \"install\", \"curl\"]\n",
       {},
       kNothingToPin},
      {"no final newline", false, "RUN apt-get install curl", "RUN apt-get install " + C, {{"", C}}, ""},
      {"options before and after install",
       false,
       "RUN apt-get -y -qq -o Dpkg::Options::=--force-confnew install --no-install-recommends wget\n"
       "RUN apt -q install -y make\n",
       "RUN apt-get -y -qq -o Dpkg::Options::=--force-confnew install --no-install-recommends " + W +
           "\n"
           "RUN apt -q install -y " +
           MK + "\n",
       {{"--no-install-recommends", W}, {"", MK}},
       ""},
      {"after ;, || and |",
       false,
       "RUN true; apt-get install -y wget || apt-get install -y make | cat\n",
       "RUN true; apt-get install -y " + W + " || apt-get install -y " + MK + " | cat\n",
       {{"", W}, {"", MK}},
       ""},
      {"no install commands",
       true,
       "FROM debian:trixie\nCMD [\"sh\"]\n",
       "FROM debian:trixie\nCMD [\"sh\"]\n",
       {},
       kNothingToPin},
      {"recommends as the command asks",
       true,
       "RUN apt-get install -y ca-certificates\nRUN apt-get install -y --no-install-recommends ca-certificates\n",
       "RUN apt-get install -y " + CA + " " + O + "\nRUN apt-get install -y --no-install-recommends " + CA + "\n",
       {{"", CA + " " + O}, {"--no-install-recommends", CA}},
       ""},
      {"installs after prefixes and in a shell's string, each operand in its quotes",
       true,
       "RUN sudo -E sh -c \"apt-get update && apt-get install -y 'curl'\" && env -i V=1 nice -n 5 apt-get install jq\n",
       "RUN sudo -E sh -c \"apt-get update && apt-get install -y '" + C + "' " + L +
           "\" && env -i V=1 nice -n 5 "
           "apt-get install " +
           J + " " + LJ + "\n",
       {{"", C + " " + L}, {"", J + " " + LJ}},
       ""},
      {"recommends read as apt-get reads its booleans",
       true,
       "RUN apt-get install -y --install-recommends=no ca-certificates\n"
       "RUN apt-get install -y --no-install-recommends=true ca-certificates\n",
       "RUN apt-get install -y --install-recommends=no " + CA +
           "\n"
           "RUN apt-get install -y --no-install-recommends=true " +
           CA + " " + O + "\n",
       {{"--install-recommends=no", CA}, {"--no-install-recommends=true", CA + " " + O}},
       ""},
      {"a closure package already named keeps its place",
       true,
       "RUN apt-get install -y libcurl4 curl\n",
       "RUN apt-get install -y " + L + " " + C + "\n",
       {{"", L + " " + C}},
       ""},
  };
}

// Warnings do not make a run fail: rows with text in err still expect status 0 and the full pinned
// file on standard output.
TEST_F(PinDockerfileTest, PinsEachLayoutAndForm) {
  for (const PinCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so nothing written for one row can be read by the next.
    TempDir dir;
    dir.Write("Dockerfile", c.in);
    // Both arms are spelled Args because the conditional operator takes no bare braces.
    Result r = RunIn(dir, PinArgs(c.closure ? Args{"-closure", "-installed-here"} : Args{}, {"Dockerfile"}), AptEnv());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Every pinned install command is one apt-get takes whole; with the
// closure it installs exactly the packages named.
TEST_F(PinDockerfileTest, AptGetTakesEveryPinnedCommand) {
  // Brimlet itself is not run here. The table's own text is put to apt-get, and the test before
  // this one ties that text to what the program prints.
  for (const PinCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Carried from one install to the next within a row, so the commands must be found in order.
    size_t from = 0;
    for (const Install& install : c.installs) {
      // Only the first pin is searched for, since in out the pins may be split by continuations,
      // quotes or commas. With a single pin find gives npos, and substr then takes the whole
      // string.
      const size_t at = c.out.find(install.pins.substr(0, install.pins.find(' ')), from);
      // Must stop the test here: npos + 1 would wrap to 0, and the next search would quietly start
      // again from the top.
      ASSERT_NE(at, std::string::npos) << install.pins;  // the pins are the table's output's
      // One past the match, so that a second command with the same pins needs its own occurrence.
      // The target release row has two such commands.
      from = at + 1;
      const std::string answer = Combined("apt-get install --simulate " + install.options + " " + install.pins);
      // Errors are recognised by apt-get's "E: " prefix in the combined output; no exit status is
      // looked at.
      EXPECT_EQ(answer.find("E: "), std::string::npos) << answer;
      std::set<std::string> want, installed;
      std::istringstream pins(install.pins);
      for (std::string pin; pins >> pin;) {
        const size_t colon = pin.find(':'), eq = pin.find('=');
        // Drops an architecture, as the Inst lines are read by bare name:
        // "curl:amd64=7.88.1-10+deb12u15" becomes "curl=7.88.1-10+deb12u15". The colon must come
        // before the '=' to count, because one after it belongs to an epoch: "beta=1:2.0-1" stays
        // whole. Without a colon, npos is never less than eq and the pin is kept too.
        want.insert(colon < eq ? pin.substr(0, colon) + pin.substr(eq) : pin);
      }
      std::istringstream lines(answer);
      for (std::string l; std::getline(lines, l);) {
        // The simulation prints other lines as well, such as Conf for configuring; only Inst names
        // a package to be unpacked.
        if (!l.starts_with("Inst ")) continue;
        std::istringstream words(l.substr(5));
        std::string name, version;
        words >> name >> version;
        // The second word is "(VERSION", and substr(1) takes off the parenthesis. This relies on
        // the package not being installed yet, as an upgrade's line has the old version in square
        // brackets before the new one.
        installed.insert(name + "=" + version.substr(1));
      }
      // With the closure, a package too many is as wrong as one missing. Without it apt-get adds
      // dependencies that the line does not name, so only the named pins are looked for.
      if (c.closure) {
        EXPECT_EQ(installed, want) << answer;
      } else {
        for (const std::string& pin : want) EXPECT_EQ(installed.count(pin), 1u) << pin << "\n" << answer;
      }
    }
  }
}

// Its own output changes nothing: printed again, and -check is content.
TEST_F(PinDockerfileTest, OwnOutputIsCurrent) {
  // Feeds each expected output back in as the input. Standard error is not compared, since the
  // warnings in the table belong to the original text: a virtual name like awk is already replaced
  // in out and no longer there to warn about.
  for (const PinCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("Dockerfile", c.out);
    // Both runs take the flags the row was pinned with. For a closure row this shows that packages
    // added the first time are not added again.
    const Args flags = c.closure ? Args{"-closure", "-installed-here"} : Args{};
    Result again = RunIn(dir, PinArgs(flags, {"Dockerfile"}), AptEnv());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, c.out);
    Args check = flags;
    check.push_back("-check");
    Result checked = RunIn(dir, PinArgs(check, {"Dockerfile"}), AptEnv());
    EXPECT_EQ(checked.status, 0);
    // With -check the text is not printed, even when all is current; the status alone gives the
    // answer.
    EXPECT_EQ(checked.out, "");
  }
}

// One bad operand fails the whole run: status 1, the report on standard error, and no part of the
// file on standard output, even when another install in it could be pinned.
TEST_F(PinDockerfileTest, BadInputIsReportedAtItsLine) {
  struct Bad {
    std::string name, in, err;
  };
  const Bad cases[] = {
      {"an unclosed quote", "FROM debian:trixie\nRUN apt-get update && \\\n    apt-get install -y 'curl\n",
       "Dockerfile:3: unclosed quotation in RUN\n"},
      {"an unknown name", "FROM debian:trixie\nRUN apt-get install -y \\\n    curl \\\n    nosuch\n",
       "Dockerfile:4: N: Unable to locate package nosuch\n"},
      {"a release apt lacks",
       "FROM debian:trixie\nRUN apt-get install -y wget\nRUN apt-get install -t nowhere -y curl\n",
       "Dockerfile:3: N: Release 'nowhere' for 'curl' was not found\n"},
      {"no package name", "RUN apt-get install -y Curl\n",
       "Dockerfile:1: Invalid package name \"Curl\": a name is a package name of lower-case letters, digits, '+', "
       "'-' and '.' that begins with a letter or digit, optionally followed by ':ARCH' and then by '=VERSION' or "
       "'/RELEASE'.\n"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("Dockerfile", c.in);
    Result r = RunIn(dir, PinArgs({}, {"Dockerfile"}), AptEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Files that cannot be read are kept out of the table: there is no text to write first, and the
  // report names the path without a line number.
  TempDir dir;
  Result r = RunIn(dir, PinArgs({}, {"missing"}), AptEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to read missing: no such file or directory.\n");
  dir.Mkdir("folder");
  // Asked with -check this time, which must report a read failure in the same way and not take it
  // for a file that is current.
  r = RunIn(dir, PinArgs({"-check"}, {"folder"}), AptEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to read folder: is a directory.\n");
}

// The operand "-" stands for standard input. No Dockerfile is written to the directory, so the
// text can only come from there.
TEST_F(PinDockerfileTest, StandardInput) {
  TempDir dir;
  // Starts from AptEnv() and adds the input to it, so the run still uses the fixture's apt.
  Options opts = AptEnv();
  opts.stdin_data = "RUN apt-get install -y wget\n";
  Result r = RunIn(dir, PinArgs({}, {"-"}), opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "RUN apt-get install -y " + W + "\n");
}

// A pinning run recorded with -debug is replayed from its log elsewhere,
// with neither apt's configuration nor its programs.
TEST_F(PinDockerfileTest, RecordedRunReplaysElsewhere) {
  // Mixes what the log must be able to answer: a virtual name, a target release and the exec form,
  // with curl wanted from both the default release and elder.
  const std::string in =
      "FROM debian:trixie\nRUN apt-get install -y curl awk\nRUN apt-get install -t elder curl\nRUN [\"apt-get\", "
      "\"install\", "
      "\"jq\"]\n";
  TempDir live;
  live.Write("Dockerfile", in);
  Result recorded = RunIn(live, PinArgs({"-debug", "-closure", "-installed-here"}, {"Dockerfile"}), AptEnv());
  // Stops here if the recording failed, because the replay has nothing to be compared with.
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string log = harness::ReadFile(live / "brimlet.log");
  EXPECT_NE(log.find("\"Cmd\": \"" + kListArgs + " curl awk jq\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"Cmd\": \"" + kListArgs + " curl/elder\""), std::string::npos) << log;

  TempDir elsewhere;
  elsewhere.Write("emptybin/.keep", "");
  // The log answers only for the commands, so the Dockerfile has to be here as well, with the same
  // text: the commands looked up in the log are made from it.
  elsewhere.Write("Dockerfile", in);
  Options opts;
  opts.unsetenv = {"APT_CONFIG"};
  // PATH holds nothing but a directory without programs, so an apt-cache or apt-get started by
  // name would not be found and the run would fail.
  opts.setenv = {"PATH=" + elsewhere / "emptybin"};
  // The closure flags are given again, as they shape both the commands and the output. The log is
  // read from the first directory, so live has to outlast this run.
  Result replayed = RunIn(
      elsewhere, PinArgs({"-closure", "-installed-here", "-replayfile", live / "brimlet.log"}, {"Dockerfile"}), opts);
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.out, recorded.out);
  // Compared with the recording rather than with an empty string, since awk is virtual and its
  // replacement is warned about; the replay must repeat that warning.
  EXPECT_EQ(replayed.err, recorded.err);
}

}  // namespace
