/*
 * Runs the simulation's reader, the argument builder and the whole install list against canned
 * text, so no real apt is started. The first two are plain functions checked case by case from
 * tables. GetInstallList gets a fake executor that is told each command line and its output
 * beforehand: first the apt-cache query, whose versions become the pins, then the apt-get
 * simulation that carries those pins. The two must agree, since the second command's text depends
 * on the first one's answer. Results are compared in serialized form, which shows order as well as
 * content.
 */
#include "install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_executor_testutil.h"
#include "install.h"

namespace brimlet {
namespace {

using Pkgs = std::vector<AptPackage>;

struct SimCase {
  const char* name;
  std::string out;
  Pkgs installs;
  // The rejected lines whole, in the order met and joined by newlines; empty when every line was
  // read or ignored.
  std::string problems;
  // Defaults to empty so that a case without "Remv" lines can leave it out.
  std::vector<std::string> removals = {};
};

// Shows which lines are read, ignored or reported. A bare "Inst" is ignored, because the prefix
// looked for ends in a blank that trimming has removed, while "Inst a" has the prefix but no
// parenthesis and becomes a problem. "Inst a (-1 x)" fails on its version, which must begin with a
// letter or digit, and "Inst a ()" on an empty one.
TEST(ReadSimulation, Lines) {
  const SimCase cases[] = {
      {"nothing to do", "Reading package lists...\n0 upgraded, 0 newly installed.\n", {}, ""},
      {"new packages in apt's order",
       "NOTE: This is only a simulation!\nInst b (2.0-1 localhost [amd64])\nInst a (1.0-1 localhost [amd64])\n"
       "Conf b (2.0-1 localhost [amd64])\nConf a (1.0-1 localhost [amd64])\n",
       {{"b", "2.0-1", ":amd64"}, {"a", "1.0-1", ":amd64"}},
       ""},
      {"an upgrade names the installed version first",
       "Inst c [1:2.0-1] (1:3.0-1 Debian:12/stable [all])\n",
       {{"c", "1:3.0-1", ":all"}},
       ""},
      {"a foreign architecture keeps its suffix",
       "Inst libx1:i386 (1.0-1 localhost [i386])\n",
       {{"libx1:i386", "1.0-1", ":i386"}},
       ""},
      {"a version without release", "Inst d (0.9)\n", {{"d", "0.9"}}, ""},
      {"carriage returns and indentation are trimmed", "  Inst e (1.0 x [amd64])\r\n", {{"e", "1.0", ":amd64"}}, ""},
      {"removals and configurations are not installs",
       "Remv old [1.0]\nConf f (1.0 x [amd64])\nRemv other:i386 [2]\n",
       {},
       "",
       {"old", "other:i386"}},
      {"error lines are problems",
       "Inst a (1.0 x)\nE: Unable to correct problems.\nW: only a warning\n",
       {{"a", "1.0"}},
       "E: Unable to correct problems."},
      {"unreadable Inst lines are problems",
       "Inst\nInst a\nInst a 1.0\nInst A (1.0 x)\nInst a [1.0 (2.0)\nInst a (-1 x)\nInst a ()\n",
       {},
       "Inst a\nInst a 1.0\nInst A (1.0 x)\nInst a [1.0 (2.0)\nInst a (-1 x)\nInst a ()"},
      {"only a line that begins with Inst counts", "Instant a (1.0)\nN: Inst a (1.0)\n", {}, ""},
  };
  for (const SimCase& c : cases) {
    const Simulation sim = ReadSimulation(c.out);
    EXPECT_EQ(sim.installs, c.installs) << c.name;
    EXPECT_EQ(sim.problems.Joined(), c.problems) << c.name;
    EXPECT_EQ(sim.removals, c.removals) << c.name;
  }
}

struct ArgsCase {
  const char* name;
  Pkgs pins;
  bool noRecommends;
  // Empty leaves out both "--target-release" and its value.
  std::string release;
  // The full argument list in order: options come before "install", pins after it.
  std::vector<std::string> want;
};

TEST(SimulateArgs, Pins) {
  const ArgsCase cases[] = {
      {"plain pins", {{"a", "1"}, {"b", "2"}}, false, "", {"--simulate", "--quiet=1", "install", "a=1", "b=2"}},
      {"without recommends",
       {{"a", "1"}},
       true,
       "",
       {"--simulate", "--quiet=1", "--no-install-recommends", "install", "a=1"}},
      {"the architecture given stays",
       {{"x", "1.0", ":i386"}, {"y", "4", ":amd64"}, {"z", "2"}},
       false,
       "",
       {"--simulate", "--quiet=1", "install", "x:i386=1.0", "y:amd64=4", "z=2"}},
      {"a target release, as a Dockerfile's -t gives it",
       {{"a", "1"}},
       true,
       "elder",
       {"--simulate", "--quiet=1", "--no-install-recommends", "--target-release", "elder", "install", "a=1"}},
  };
  for (const ArgsCase& c : cases) {
    EXPECT_EQ(SimulateArgs(c.pins, c.noRecommends, c.release), c.want) << c.name;
  }
}

// The fixed start of the simulated command when recommends are kept and no release is given; each
// test appends its pins, separated by blanks.
const char kSim[] = "apt-get --simulate --quiet=1 install ";

TEST(GetInstallList, SortsWhatAptWouldInstall) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("top"), "Package: top\nVersion: 1.0\n");
  fake.Answer(kSim + std::string("top=1.0"),
              "Inst zlib (2 x [amd64])\nInst top (1.0 x [amd64])\nInst lib:i386 [0] (3 x [i386])\n");
  Expected<AptPackages> got = GetInstallList(fake, {"top"}, false);
  ASSERT_TRUE(got) << got.error().message;
  // The simulation's order zlib, top, lib:i386 is replaced by the order of the names. The "[0]" is
  // the version being upgraded from, so lib:i386 is listed at 3.
  EXPECT_EQ(got->Serialize(), "lib:i386=3 top=1.0 zlib=2");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{ShowCmd("top"), kSim + std::string("top=1.0")}));
}

// The line names every package asked for, installed already or not, and
// each package once, however apt-get spells its architecture.
TEST(GetInstallList, HoldsEveryPinOnce) {
  // Each case follows a pin through the merge. For "top:amd64" the simulation writes plain "top"
  // with [amd64] or [all]; both count as the pin, or the line would hold top=2 beside top:amd64=2.
  // For "lib:i386" the plain "lib" is [amd64], a different package, so both stay.
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string show;
    // The pins as the simulated command spells them. A name given twice is still there twice; the
    // duplicates merge only in the result.
    std::string pins;
    std::string sim;
    std::string want;
  };
  const Case cases[] = {
      {"installed at its candidate",
       {"done"},
       "Package: done\nVersion: 1\n",
       "done=1",
       "done is already the newest version (1).\n",
       "done=1"},
      {"beside what the simulation installs",
       {"done", "top"},
       "Package: done\nVersion: 1\n\nPackage: top\nVersion: 2\n",
       "done=1 top=2",
       "Inst lib (3 x [amd64])\nInst top (2 x [amd64])\n",
       "done=1 lib=3 top=2"},
      {"the machine's architecture named",
       {"top:amd64"},
       "Package: top\nVersion: 2\n",
       "top:amd64=2",
       "Inst top (2 x [amd64])\n",
       "top:amd64=2"},
      {"an architecture-independent package",
       {"top:amd64"},
       "Package: top\nVersion: 2\n",
       "top:amd64=2",
       "Inst top (2 x [all])\n",
       "top:amd64=2"},
      {"a foreign pin and the native package it needs",
       {"lib:i386"},
       "Package: lib\nVersion: 3\n",
       "lib:i386=3",
       "Inst lib [2] (3 x [amd64])\nInst lib:i386 (3 x [i386])\n",
       "lib=3 lib:i386=3"},
      {"a name given twice alike",
       {"top", "top"},
       "Package: top\nVersion: 2\n\nPackage: top\nVersion: 2\n",
       "top=2 top=2",
       "Inst top (2 x [amd64])\n",
       "top=2"},
  };
  for (const Case& c : cases) {
    // A new fake for each case, since two cases give the same commands different simulation
    // output.
    FakeExecutor fake;
    std::string joined;
    for (const auto& n : c.names) joined += (joined.empty() ? "" : " ") + n;
    fake.Answer(ShowCmd(joined), c.show);
    fake.Answer(kSim + c.pins, c.sim);
    Expected<AptPackages> got = GetInstallList(fake, c.names, false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->Serialize(), c.want) << c.name;
  }
}

TEST(GetInstallList, Failures) {
  struct Case {
    const char* name;
    std::string out;
    int64_t code;
    std::string message;
    // Whether the error is marked as a line: true for the message GetInstallList builds itself,
    // false for the failed run's error, which it passes on unchanged.
    bool line;
  };
  const Case cases[] = {
      {"apt-get fails", "E: Unable to correct problems, you have held broken packages.\n", 100,
       "Error encountered running apt-get --simulate --quiet=1 install top=1.0\n"
       "Exited with status code 100; see combined std[out,err] below:\n"
       "E: Unable to correct problems, you have held broken packages.\n",
       false},
      {"apt-get succeeds with errors", "Inst top (1.0 x)\nE: something\n", 0,
       "Encountered error installing the packages, see apt-get's output below.\nE: something", true},
  };
  for (const Case& c : cases) {
    FakeExecutor fake;
    fake.Answer(ShowCmd("top"), "Package: top\nVersion: 1.0\n");
    fake.Answer(kSim + std::string("top=1.0"), c.out, c.code);
    Expected<AptPackages> got = GetInstallList(fake, {"top"}, false);
    // Ends the test when a list came back, as the checks below need an error to read.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(got.error().line, c.line) << c.name;
  }
  // A name apt-cache does not know stops before apt-get runs.
  FakeExecutor fake;
  // One name resolves and the other does not: the whole call fails rather than returning a list
  // with top alone.
  fake.Answer(ShowCmd("top nosuch"), "Package: top\nVersion: 1.0\nN: Unable to locate package nosuch\n");
  EXPECT_FALSE(GetInstallList(fake, {"top", "nosuch"}, false));
  // The single recorded call is what proves that the simulation was not started; the failure alone
  // would not.
  EXPECT_EQ(fake.calls, std::vector<std::string>{ShowCmd("top nosuch")});
}

}  // namespace
}  // namespace brimlet
