/*
 * Runs Dockerfile pinning against scripted apt answers and compares the rewritten text, the exact
 * sequence of commands and the place given in each failure. The executor records calls and
 * prefetch hints, so the tests also fix how lookups are grouped and when simulations start.
 */
#include "pin_dockerfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_executor_testutil.h"

namespace brimlet {
namespace {

// Records the prefetch hints besides the answers.
class HintedExecutor : public FakeExecutor {
 public:
  // One entry per Prefetch call, which tells one hint of three commands from three separate hints.
  std::vector<std::vector<Command>> hints;
  void Prefetch(const std::vector<Command>& commands) override { hints.push_back(commands); }
};

// Pinned on this machine's apt, which serves the file's release: the
// machine's installed set for the closures.
PinOptions onMachine(bool closure) {
  PinOptions o;
  o.closure = closure;
  o.installedHere = true;
  o.machine = {"debian", "trixie"};
  return o;
}

// The pinned text, or the failure.
Expected<std::string> pin(Executor& ex, std::string_view text, bool closure, const char* file = "f") {
  Expected<PinnedText> out = PinDockerfile(ex, file, text, onMachine(closure));
  if (!out) return Unexpected(std::move(out).error());
  return out->text;
}

// The first and third installs share the empty target release and both name curl, with the elder
// one between them, so grouping by release differs from file order.
const char kFile[] =
    "FROM debian\n"
    "RUN apt-get install -y curl awk\n"
    "RUN apt-get install -t elder -y curl\n"
    "RUN apt-get install --no-install-recommends -y curl wget\n";

TEST(PinDockerfile, OneListingPerReleaseAndClosuresPrefetchedInTurn) {
  HintedExecutor ex;
  // One listing serves the first and third installs, with curl asked once.
  ex.Answer(ShowCmd("curl awk wget"),
            "Package: curl\nVersion: 2\n\nN: Can't select versions from package 'awk' as it is purely virtual\n"
            "\nPackage: wget\nVersion: 3\n");
  // This names awk's provider only; the pin's version comes from mawk's own listing, hence 1.4 and
  // not 1.3.
  ex.Answer(ResolveCmd("awk"), "mawk 1.3 (= 1.3)\n");
  ex.Answer(ShowCmd("mawk"), "Package: mawk\nVersion: 1.4\n");
  ex.Answer(ShowCmd("curl/elder"), "Package: curl\nVersion: 1\n");
  // Only lib is added to the command, since curl is already among its operands.
  ex.Answer("apt-get --simulate --quiet=1 install curl=2 mawk=1.4",
            "Inst lib (2 x [amd64])\nInst curl (2 x [amd64])\n");
  ex.Answer("apt-get --simulate --quiet=1 --target-release elder install curl=1", "Inst curl (1 x [amd64])\n");
  ex.Answer("apt-get --simulate --quiet=1 --no-install-recommends install curl=2 wget=3", "Inst wget (3 x [amd64])\n");

  Expected<std::string> out = pin(ex, kFile, true, "Dockerfile");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out,
            "FROM debian\n"
            "RUN apt-get install -y curl=2 mawk=1.4 lib=2\n"
            "RUN apt-get install -t elder -y curl=1\n"
            "RUN apt-get install --no-install-recommends -y curl=2 wget=3\n");
  // Both releases are listed before the first simulation, because the simulated commands are built
  // from the finished pins.
  EXPECT_EQ(ex.calls,
            (std::vector<std::string>{ShowCmd("curl awk wget"), ResolveCmd("awk"), ShowCmd("mawk"),
                                      ShowCmd("curl/elder"), "apt-get --simulate --quiet=1 install curl=2 mawk=1.4",
                                      "apt-get --simulate --quiet=1 --target-release elder install curl=1",
                                      "apt-get --simulate --quiet=1 --no-install-recommends install curl=2 wget=3"}));
  ASSERT_EQ(ex.hints.size(), 1u);
  ASSERT_EQ(ex.hints[0].size(), 3u);
  EXPECT_EQ(ex.hints[0][1],
            (Command{"apt-get", {"--simulate", "--quiet=1", "--target-release", "elder", "install", "curl=1"}}));
}

TEST(PinDockerfile, FailuresNameTheirPlace) {
  FakeExecutor ex;
  ex.Answer(ShowCmd("curl nosuch"), "Package: curl\nVersion: 2\n\nN: Unable to locate package nosuch\n");
  Expected<std::string> out = pin(ex, "FROM x\nRUN apt-get install -y \\\n  curl \\\n  nosuch\n", false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "f:4: N: Unable to locate package nosuch");
  EXPECT_TRUE(out.error().line);

  // apt-get's failed simulation is placed at its command.
  FakeExecutor sim;
  sim.Answer(ShowCmd("a"), "Package: a\nVersion: 1\n");
  sim.Answer("apt-get --simulate --quiet=1 install a=1", "E: Unable to correct problems\n", 100);
  out = pin(sim, "FROM x\n\nRUN true && \\\n apt-get install a\n", true);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("f:4: Error encountered running apt-get --simulate"))
      << out.error().message;

  // It has no answers scripted: the unclosed quotation must end the run before any command is
  // asked for.
  FakeExecutor none;
  out = pin(none, "RUN apt-get install \"a\n", false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "f:1: unclosed quotation in RUN");
  EXPECT_TRUE(none.calls.empty());
}

}  // namespace
}  // namespace brimlet
