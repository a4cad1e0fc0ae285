// pin-dockerfile: the listings, providers, closures and messages of one
// file and of several, with a fake executor; and each stage pinned from its
// own archive, against the real apt over local archives.
#include "pin_dockerfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_executor_testutil.h"
#include "local_archive_testutil.h"
#include "process.h"
#include "rounds_executor_testutil.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

// Records the prefetch hints besides the answers.
class HintedExecutor : public FakeExecutor {
 public:
  std::vector<std::vector<Command>> hints;
  void Prefetch(const std::vector<Command>& commands) override { hints.push_back(commands); }
};

// Pinned on this machine's apt, which serves the files' release: the
// machine's installed set for the closures.
// No stage here needs a root.
RunRoots roots(false);

PinOptions onMachine(bool closure) {
  PinOptions o;
  o.closure = closure;
  o.installedHere = true;
  o.machine = {"debian", "trixie"};
  return o;
}

const char kFile[] =
    "FROM debian:trixie\n"
    "RUN apt-get install -y curl awk\n"
    "RUN apt-get install -t elder -y curl\n"
    "RUN apt-get install --no-install-recommends -y curl wget\n";

TEST(PinDockerfile, OneListingPerReleaseAndClosuresPrefetchedInTurn) {
  HintedExecutor ex;
  ex.Answer(ShowCmd("curl awk wget"),
            "Package: curl\nVersion: 2\n\nN: Can't select versions from package 'awk' as it is purely virtual\n"
            "\nPackage: wget\nVersion: 3\n");
  ex.Answer(ResolveCmd("awk"), "mawk 1.3 (= 1.3)\n");
  ex.Answer(ShowCmd("mawk"), "Package: mawk\nVersion: 1.4\n");
  ex.Answer("apt-cache showpkg awk", "Package: awk\nVersions: \n\nReverse Provides: \nmawk 1.3 (= 1.3)\n");
  ex.Answer(ShowCmd("curl/elder"), "Package: curl\nVersion: 1\n");
  ex.Answer("apt-get --simulate --quiet=1 install curl=2 mawk=1.4",
            "Inst lib (2 x [amd64])\nInst curl (2 x [amd64])\n");
  ex.Answer("apt-get --simulate --quiet=1 --target-release elder install curl=1", "Inst curl (1 x [amd64])\n");
  ex.Answer("apt-get --simulate --quiet=1 --no-install-recommends install curl=2 wget=3", "Inst wget (3 x [amd64])\n");

  testing::internal::CaptureStderr();
  Expected<PinnedText> out = PinDockerfile(ex, roots, "Dockerfile", kFile, onMachine(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brimlet: warning: Dockerfile:2: awk is a virtual package: replaced by its provider mawk\n");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text,
            "FROM debian:trixie\n"
            "RUN apt-get install -y curl=2 mawk=1.4 lib=2\n"
            "RUN apt-get install -t elder -y curl=1\n"
            "RUN apt-get install --no-install-recommends -y curl=2 wget=3\n");
  EXPECT_EQ(ex.calls, (std::vector<std::string>{
                          ShowCmd("curl awk wget"), ResolveCmd("awk"), ShowCmd("mawk"), "apt-cache showpkg awk",
                          ShowCmd("curl/elder"), "apt-get --simulate --quiet=1 install curl=2 mawk=1.4",
                          "apt-get --simulate --quiet=1 --target-release elder install curl=1",
                          "apt-get --simulate --quiet=1 --no-install-recommends install curl=2 wget=3"}));
  ASSERT_EQ(ex.hints.size(), 1u);
  ASSERT_EQ(ex.hints[0].size(), 3u);
  EXPECT_EQ(ex.hints[0][1],
            (Command{"apt-get", {"--simulate", "--quiet=1", "--target-release", "elder", "install", "curl=1"}}));
  std::string rows;
  for (const PinChange& c : out->changes) rows += ChangeRow("Dockerfile", c);
  EXPECT_EQ(rows,
            "Dockerfile:2: curl (none) -> 2 (asked)\n"
            "Dockerfile:2: mawk (none) -> 1.4 (provider of awk)\n"
            "Dockerfile:2: lib (none) -> 2 (dependency of -closure)\n"
            "Dockerfile:3: curl (none) -> 1 (asked)\n"
            "Dockerfile:4: curl (none) -> 2 (asked)\n"
            "Dockerfile:4: wget (none) -> 3 (asked)\n");
}

// Each operand a provider replaces gets its notice, in every command; a
// virtual name of several providers names them all and the one taken. A
// stale pin's row shows its old version, and an operand at its pin has none.
TEST(PinDockerfile, ProvidersAreNamedAndChangesListed) {
  FakeExecutor ex;
  ex.Answer(ShowCmd("awk yarn:amd64 curl"),
            "Package: curl\nVersion: 2\nArchitecture: amd64\n\n"
            "N: Can't select versions from package 'awk' as it is purely virtual\n"
            "N: Can't select versions from package 'yarn' as it is purely virtual\n");
  ex.Answer(ResolveCmd("awk"), "original-awk 2012 (= )\n");
  ex.Answer(ResolveCmd("yarn"), "cmdtest 0.32 (= )\n");
  ex.Answer(ShowCmd("original-awk cmdtest"),
            "Package: original-awk\nVersion: 2012-1\n\nPackage: cmdtest\nVersion: 0.32-1\n");
  ex.Answer("apt-cache showpkg yarn awk",
            "Package: awk\nReverse Provides: \noriginal-awk 2012-1 (= )\nmawk 1.3.4 (= )\nmawk 1.3.3 (= )\n"
            "gawk 5.2 (= )\nPackage: yarn\nVersions: \nReverse Provides: \ncmdtest 0.32-1 (= )\n");
  testing::internal::CaptureStderr();
  Expected<PinnedText> out =
      PinDockerfile(ex, roots, "f", "RUN apt-get install awk yarn:amd64 curl=1\nRUN apt-get install curl=2 \\\n awk\n",
                    onMachine(false));
  const std::string several =
      "awk is a virtual package with several providers (original-awk, mawk, gawk): replaced by original-awk, the "
      "first apt lists; name the one you mean\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brimlet: warning: f:1: " + several +
                "brimlet: warning: f:1: yarn is a virtual package: replaced by its provider cmdtest\n"
                "brimlet: warning: f:3: " +
                several);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text,
            "RUN apt-get install original-awk=2012-1 cmdtest:amd64=0.32-1 curl=2\nRUN apt-get install curl=2 \\\n "
            "original-awk=2012-1\n");
  std::string rows;
  for (const PinChange& c : out->changes) rows += ChangeRow("f", c);
  EXPECT_EQ(rows,
            "f:1: original-awk (none) -> 2012-1 (provider of awk)\n"
            "f:1: cmdtest:amd64 (none) -> 0.32-1 (provider of yarn)\n"
            "f:1: curl 1 -> 2 (asked)\n"
            "f:3: original-awk (none) -> 2012-1 (provider of awk)\n");
}

// The closure's simulation asks for recommends and suggests as the command
// itself does.
TEST(PinDockerfile, ClosureSimulatesTheCommandsOwnBooleans) {
  FakeExecutor ex;
  ex.Answer(ShowCmd("a b"), "Package: a\nVersion: 1\n\nPackage: b\nVersion: 2\n");
  ex.Answer("apt-get --simulate --quiet=1 --no-install-recommends --install-suggests install a=1",
            "Inst a (1 x [amd64])\nInst s (3 x [amd64])\n");
  ex.Answer("apt-get --simulate --quiet=1 install b=2", "Inst b (2 x [amd64])\n");
  Expected<PinnedText> out = PinDockerfile(ex, roots, "f",
                                           "RUN apt-get install --install-recommends=no --install-suggests a\n"
                                           "RUN apt-get install --no-install-recommends=true b\n",
                                           onMachine(true));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text,
            "RUN apt-get install --install-recommends=no --install-suggests a=1 s=3\n"
            "RUN apt-get install --no-install-recommends=true b=2\n");
}

TEST(PinDockerfile, FailuresNameTheirPlace) {
  FakeExecutor ex;
  ex.Answer(ShowCmd("curl nosuch"), "Package: curl\nVersion: 2\n\nN: Unable to locate package nosuch\n");
  Expected<PinnedText> out = PinDockerfile(
      ex, roots, "f", "FROM debian:trixie\nRUN apt-get install -y \\\n  curl \\\n  nosuch\n", onMachine(false));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "f:4: N: Unable to locate package nosuch");
  EXPECT_TRUE(out.error().line);

  // apt-get's failed simulation is placed at its command.
  FakeExecutor sim;
  sim.Answer(ShowCmd("a"), "Package: a\nVersion: 1\n");
  sim.Answer("apt-get --simulate --quiet=1 install a=1", "E: Unable to correct problems\n", 100);
  out = PinDockerfile(sim, roots, "f", "FROM debian:trixie\n\nRUN true && \\\n apt-get install a\n", onMachine(true));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("f:4: Error encountered running apt-get --simulate"))
      << out.error().message;

  FakeExecutor none;
  out = PinDockerfile(none, roots, "f", "RUN apt-get install \"a\n", onMachine(false));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "f:1: unclosed quotation in RUN");
  EXPECT_TRUE(none.calls.empty());
}

// What pin-dockerfile tells of files, in the reports and the warnings: every
// "@" in a case's texts is the directory of its files. The files are pinned
// for -write, so a case that passes gives the files' new texts.
struct MessageCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // name, text (none: a file that is missing)
  std::vector<std::pair<std::string, std::string>> answers;
  std::string report;                   // the failure's message, "" for none
  std::string warnings;                 // standard error
  std::vector<std::string> after = {};  // the files' texts after a run that passes
};

const std::string kAbsent = std::string("\0absent", 7);

std::vector<MessageCase> MessageCases() {
  const std::string show = ShowCmd("");
  return {
      {"a local package file is not pinned",
       {{"D", "RUN apt-get install ./app.deb /tmp/x.deb a\n"}},
       {{ShowCmd("a"), "Package: a\nVersion: 1\n"}},
       "",
       "brimlet: warning: @D:1: ./app.deb is a local package file: not pinned\n"
       "brimlet: warning: @D:1: /tmp/x.deb is a local package file: not pinned\n",
       {"RUN apt-get install ./app.deb /tmp/x.deb a=1\n"}},
      {"an unknown name is reported at every line it stands on",
       {{"D", "RUN apt-get install a nosuch\nRUN apt-get install \\\n  nosuch\n"}},
       {{ShowCmd("a nosuch"), "Package: a\nVersion: 1\n\nN: Unable to locate package nosuch\n"}},
       "@D:1: N: Unable to locate package nosuch\n@D:3: N: Unable to locate package nosuch",
       ""},
      {"when no name is known, the notices alone, at their lines",
       {{"D", "RUN apt-get install x \\\n y\n"}},
       {{ShowCmd("x y"),
         "N: Ignoring file 'a.disabled' in directory '/etc/apt/sources.list.d/' as it has an invalid filename "
         "extension\nN: Unable to locate package x\nN: Unable to locate package y\nN: Unable to locate package x\n"
         "N: Unable to locate package y\nE: No packages found\n"}},
       "@D:1: N: Unable to locate package x\n@D:2: N: Unable to locate package y",
       ""},
      {"an architecture that is not configured",
       {{"D", "RUN apt-get install a x:arm64 y:i386 z:any\n"}},
       {{ShowCmd("a x:arm64 y:i386 z:any"),
         "Package: a\nVersion: 1\n\nN: Unable to locate package x:arm64\nN: Unable to locate package y:i386\n"
         "N: Unable to locate package z:any\n"},
        {"dpkg --print-architecture", "amd64\n"},
        {"dpkg --print-foreign-architectures", "i386\n"}},
       "@D:1: N: Unable to locate package x:arm64 (arm64 is not a configured architecture; dpkg --add-architecture "
       "arm64 adds it)\n@D:1: N: Unable to locate package y:i386\n@D:1: N: Unable to locate package z:any",
       ""},
      {"every file that fails is reported",
       {{"A", "RUN apt-get install x\n"},
        {"B", kAbsent},
        {"C", "RUN apt-get install a\n"},
        {"E", "RUN apt-get install y\n"}},
       // One listing of all names; the file its problems spare is listed again, alone.
       {{ShowCmd("x a y"),
         "N: Unable to locate package x\n\nPackage: a\nVersion: 1\n\nN: Unable to locate package y\n"},
        {ShowCmd("a"), "Package: a\nVersion: 1\n"}},
       "@A:1: N: Unable to locate package x\nUnable to read @B: no such file or directory.\n"
       "@E:1: N: Unable to locate package y",
       ""},
      {"a byte order mark before the escape directive",
       {{"D", "\xEF\xBB\xBF# escape=`\nRUN apt-get install -y `\n  nosuch\n"}},
       {{ShowCmd("nosuch"), "N: Unable to locate package nosuch\nE: No packages found\n"}},
       "@D:3: N: Unable to locate package nosuch",
       ""},
      {"an arithmetic shift is no here-document",
       {{"D", "RUN (( x = 1<<2 )) && apt-get install a\n"}},
       {{ShowCmd("a"), "Package: a\nVersion: 1\n"}},
       "",
       "",
       {"RUN (( x = 1<<2 )) && apt-get install a=1\n"}},
      {"files with nothing to pin",
       {{"D", "FROM debian:trixie\nRUN apt-get update\n"}, {"E", ""}},
       {},
       "",
       "brimlet: warning: @D: no apt-get, apt or aptitude install command; nothing to pin\n"
       "brimlet: warning: @E: no apt-get, apt or aptitude install command; nothing to pin\n",
       {"FROM debian:trixie\nRUN apt-get update\n", ""}},
  };
}

std::string withDir(std::string text, const std::string& dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

TEST(PinDockerfile, TellsTrulyOfEachFile) {
  for (const MessageCase& c : MessageCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeExecutor ex;
    for (const auto& [cmd, out] : c.answers)
      ex.Answer(cmd, out, out.find("E: No packages found") != std::string::npos ? 100 : 0);
    PinRequest request;
    request.mode = PinRequest::kWrite;
    for (const auto& [name, text] : c.files) {
      if (text != kAbsent) dir.Write(name, text);
      request.files.push_back(dir / name);
    }
    testing::internal::CaptureStderr();
    Expected<PinOutput> out = PinDockerfiles(ex, request);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), withDir(c.warnings, dir.path() + "/"));
    if (!c.report.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, withDir(c.report, dir.path() + "/"));
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, 0);
    // A file that does not change is not among the rewrites.
    for (size_t i = 0; i < c.files.size() && i < c.after.size(); ++i) {
      std::string text = c.files[i].second;
      for (const PinnedFile& f : out->rewrites)
        if (f.file.name == request.files[i]) text = f.text;
      EXPECT_EQ(text, c.after[i]) << c.files[i].first;
    }
  }
}

// Files pinned together: each archive's names are listed once for all the
// files, each virtual name resolved once, and each file told of its own.
struct BatchCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  bool closure = false;
  std::vector<std::pair<std::string, Execution>> answers;  // command line, its answer
  std::vector<std::string> calls;                          // the commands and hints in order
  std::string report;                                      // the failure's message, "" for none
  std::string warnings;
  std::string text = {};  // the pinned files one after another, for a run that passes
};

// Records the hints and the drops among the calls (the listing drops what
// its resolvers may have started ahead once its walk ends).
class BatchExecutor : public FakeExecutor {
 public:
  void Prefetch(const std::vector<Command>& commands) override {
    std::string hint = "hint:";
    for (const Command& c : commands) hint += " [" + CmdLine(c.name, c.args) + "]";
    calls.push_back(hint);
  }
  void DropPrefetched() override { calls.push_back("drop"); }
};

std::vector<BatchCase> BatchCases() {
  const std::string awk = "N: Can't select versions from package 'awk' as it is purely virtual\n";
  const std::string mta = "N: Can't select versions from package 'mail-transport-agent' as it is purely virtual\n";
  const std::string nosuch = "N: Unable to locate package nosuch\n";
  const auto sim = [](const std::string& pins) { return "apt-get --simulate --quiet=1 install " + pins; };
  const auto ok = [](std::string out) { return Execution{"", std::move(out), 0}; };
  return {
      {"names the files share are listed once",
       {{"A", "RUN apt-get install -y curl awk\n"},
        {"B", "RUN apt-get install -y awk wget ./x.deb \\\n  curl\n"},
        {"C", "RUN apt-get install -y mail-transport-agent curl\n"}},
       false,
       {{ShowCmd("curl awk wget mail-transport-agent"),
         ok("Package: curl\nVersion: 2\n\n" + awk + "\nPackage: wget\nVersion: 3\n\n" + mta)},
        {ResolveCmd("awk"), ok("mawk 1.3 (= 1.3)\n")},
        {ResolveCmd("mail-transport-agent"), ok("exim4 4.9 (= )\n")},
        {ShowCmd("mawk exim4"), ok("Package: mawk\nVersion: 1.4\n\nPackage: exim4\nVersion: 4.96\n")},
        {"apt-cache showpkg mail-transport-agent awk",
         ok("Package: awk\nReverse Provides: \nmawk 1.3 (= )\nPackage: mail-transport-agent\nReverse Provides: \n"
            "exim4 4.96 (= )\n")}},
       {ShowCmd("curl awk wget mail-transport-agent"),
        "hint: [" + ResolveCmd("awk") + "] [" + ResolveCmd("mail-transport-agent") + "]", ResolveCmd("awk"),
        ResolveCmd("mail-transport-agent"), "drop", ShowCmd("mawk exim4"),
        "apt-cache showpkg mail-transport-agent awk"},
       "",
       "brimlet: warning: @A:1: awk is a virtual package: replaced by its provider mawk\n"
       // A file's warnings wait for the files before it, though it finds some before their listing.
       "brimlet: warning: @B:1: ./x.deb is a local package file: not pinned\n"
       "brimlet: warning: @B:1: awk is a virtual package: replaced by its provider mawk\n"
       "brimlet: warning: @C:1: mail-transport-agent is a virtual package: replaced by its provider exim4\n",
       "RUN apt-get install -y curl=2 mawk=1.4\n"
       "RUN apt-get install -y mawk=1.4 wget=3 ./x.deb \\\n  curl=2\n"
       "RUN apt-get install -y exim4=4.96 curl=2\n"},
      {"an unknown name is reported in every file, at every line it stands on",
       {{"A", "RUN apt-get install -y curl nosuch\n"},
        {"B", "RUN apt-get install -y \\\n  nosuch awk\n"},
        {"C", "RUN apt-get install -y awk\nRUN apt-get install -y nosuch curl\n"}},
       false,
       {{ShowCmd("curl nosuch awk"), ok("Package: curl\nVersion: 2\n\n" + nosuch + "\n" + awk)},
        {ResolveCmd("awk"), ok("mawk 1.3 (= 1.3)\n")}},
       {ShowCmd("curl nosuch awk"), ResolveCmd("awk"), "drop"},
       "@A:1: N: Unable to locate package nosuch\n@B:2: N: Unable to locate package nosuch\n"
       "@C:2: N: Unable to locate package nosuch",
       ""},
      {"each file's problems in the order of its own names",
       {{"A", "RUN apt-get install -y x\n"}, {"B", "RUN apt-get install -y y x\n"}},
       false,
       {{ShowCmd("x y"),
         {"", "N: Unable to locate package x\nN: Unable to locate package y\nE: No packages found\n", 100}}},
       {ShowCmd("x y")},
       "@A:1: N: Unable to locate package x\n@B:1: N: Unable to locate package y\n"
       "@B:1: N: Unable to locate package x",
       ""},
      {"each file gets the lines of a problem that speak of its names",
       {{"A", "RUN apt-get install -y nosuch curl\n"}, {"B", "RUN apt-get install -y other\n"}},
       false,
       {{ShowCmd("nosuch curl other"),
         ok(nosuch + "N: Unable to locate package other\n\nPackage: curl\nVersion: 2\n")}},
       {ShowCmd("nosuch curl other"), "drop"},
       "@A:1: N: Unable to locate package nosuch\n@B:1: N: Unable to locate package other",
       ""},
      {"the files a problem spares are listed again, together",
       {{"A", "RUN apt-get install -y nosuch curl\n"},
        {"B", "RUN apt-get install -y curl\n"},
        {"C", "RUN apt-get install -y wget curl\n"}},
       false,
       {{ShowCmd("nosuch curl wget"), ok(nosuch + "\nPackage: curl\nVersion: 2\n\nPackage: wget\nVersion: 3\n")},
        {ShowCmd("curl wget"), ok("Package: curl\nVersion: 2\n\nPackage: wget\nVersion: 3\n")}},
       {ShowCmd("nosuch curl wget"), "drop", ShowCmd("curl wget"), "drop"},
       "@A:1: N: Unable to locate package nosuch",
       ""},
      {"every file's simulations are hinted at once, and asked for in turn",
       {{"A", "RUN apt-get install -y a\n"}, {"B", "RUN apt-get install -y b\nRUN apt-get install -y a\n"}},
       true,
       {{ShowCmd("a b"), ok("Package: a\nVersion: 1\n\nPackage: b\nVersion: 2\n")},
        {sim("a=1"), ok("Inst a (1 x [amd64])\nInst l (4 x [amd64])\n")},
        {sim("b=2"), ok("Inst b (2 x [amd64])\n")}},
       {ShowCmd("a b"), "drop", "hint: [" + sim("a=1") + "] [" + sim("b=2") + "] [" + sim("a=1") + "]", sim("a=1"),
        sim("b=2"), sim("a=1")},
       "",
       "",
       "RUN apt-get install -y a=1 l=4\nRUN apt-get install -y b=2\nRUN apt-get install -y a=1 l=4\n"},
      {"a failed simulation: its file's later ones are not asked for, the other files' hinted again",
       {{"A", "RUN apt-get install -y c\nRUN apt-get install -y a\n"},
        {"B", "RUN apt-get install -y b\nRUN apt-get install -y a\n"}},
       true,
       {{ShowCmd("c a b"), ok("Package: c\nVersion: 3\n\nPackage: a\nVersion: 1\n\nPackage: b\nVersion: 2\n")},
        {sim("c=3"), {"", "E: boom\n", 100}},
        {sim("a=1"), ok("Inst a (1 x [amd64])\n")},
        {sim("b=2"), ok("Inst b (2 x [amd64])\n")}},
       {ShowCmd("c a b"), "drop",
        "hint: [" + sim("c=3") + "] [" + sim("a=1") + "] [" + sim("b=2") + "] [" + sim("a=1") + "]", sim("c=3"), "drop",
        "hint: [" + sim("b=2") + "] [" + sim("a=1") + "]", sim("b=2"), sim("a=1")},
       "@A:1: Error encountered running " + sim("c=3") +
           "\nExited with status code 100; see combined std[out,err] below:\nE: boom\n",
       ""},
  };
}

TEST(PinDockerfiles, ListsEachArchivesNamesOnceForAllFiles) {
  for (const BatchCase& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    BatchExecutor ex;
    for (const auto& [cmd, answer] : c.answers) ex.Answer(cmd, answer.CombinedOut, answer.ExitCode);
    PinRequest request;
    request.options.closure = c.closure;
    for (const auto& [name, text] : c.files) request.files.push_back(dir.Write(name, text));
    testing::internal::CaptureStderr();
    Expected<PinOutput> out = PinDockerfiles(ex, request);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), withDir(c.warnings, dir.path() + "/"));
    EXPECT_EQ(ex.calls, c.calls);
    if (!c.report.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, withDir(c.report, dir.path() + "/"));
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, c.text);
  }
}

}  // namespace
}  // namespace brimlet

// pin-dockerfile's stages against the real apt, each pinned from its own
// private root over a local archive laid out as Debian's and Ubuntu's: the
// release from FROM, an ARG's default, the closure against the release's
// minimal set, the snapshot stamps, the sources a stage adds, -strict.
namespace brimlet {
namespace {

constexpr std::string_view kEarly = "20240101T000000Z";
constexpr std::string_view kLate = "20240601T000000Z";

// trixie (amd64 and arm64), its snapshots at two stamps where hello's
// version differs, and Ubuntu's noble. The machine's own apt knows no
// package at all: whatever a stage's root does not answer fails.
class PinStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SearchPath("apt-get") || !SearchPath("sha256sum")) GTEST_SKIP() << "apt-get or sha256sum missing";
    const auto trixie = [](const std::string& hello) {
      return std::map<std::string, std::string>{
          {"amd64", ArchiveStanza("hello", hello, "amd64") + RequiredStanza("libc6", "2.41-6", "amd64") +
                        ArchiveStanza("curl", "8.14.1-2", "amd64") + ArchiveStanza("jq", "1.7.1-6", "amd64") +
                        ArchiveStanza("tool", "1.0-1", "amd64", "Depends: libc6, helper\n") +
                        ArchiveStanza("helper", "1.0-1", "amd64", "Depends: libc6 (>= 2.41)\n")},
          {"arm64", ArchiveStanza("hello", hello + "+arm", "arm64") + RequiredStanza("libc6", "2.41-6", "arm64")}};
    };
    const std::vector<std::string> archs = {"amd64", "arm64"};
    archive_.AddSuite("debian", "trixie", trixie("2.10-5"), archs);
    archive_.AddSuite("debian", "trixie-updates", {}, archs);
    archive_.AddSuite("debian-security", "trixie-security", {}, archs);
    for (const auto& [stamp, hello] : {std::pair{kEarly, "2.10-2"}, std::pair{kLate, "2.10-3"}}) {
      const std::string at = "/" + std::string(stamp);
      archive_.AddSuite("snapshot/debian" + at, "trixie", trixie(hello), archs);
      archive_.AddSuite("snapshot/debian" + at, "trixie-updates", {}, archs);
      archive_.AddSuite("snapshot/debian-security" + at, "trixie-security", {}, archs);
    }
    for (const std::string suite : {"noble", "noble-updates", "noble-security"}) {
      archive_.AddSuite(
          "ubuntu", suite,
          suite == "noble"
              ? std::map<std::string, std::string>{{"amd64", ArchiveStanza("hello", "2.10-3build2", "amd64") +
                                                                 RequiredStanza("libc6", "2.39-0ubuntu8", "amd64")}}
              : std::map<std::string, std::string>{});
    }
    vars_.Set("BRIMLET_DEBIAN_MIRROR", "[trusted=yes] " + archive_.Uri("debian"));
    vars_.Set("BRIMLET_DEBIAN_SECURITY_MIRROR", "[trusted=yes] " + archive_.Uri("debian-security"));
    vars_.Set("BRIMLET_DEBIAN_SNAPSHOT", "[trusted=yes] " + archive_.Uri("snapshot"));
    vars_.Set("BRIMLET_UBUNTU_MIRROR", "[trusted=yes] " + archive_.Uri("ubuntu"));
    vars_.Set("TMPDIR", scratch_.path());
    vars_.Set("XDG_CACHE_HOME", cache_.path());
    vars_.Set("APT_CONFIG", scratch_.Write("machine.conf", MachineAptConfig(scratch_)));
  }

  // A bookworm machine, whose apt serves none of the files' stages.
  PinOptions options() const {
    PinOptions o;
    o.machine = {"debian", "bookworm"};
    return o;
  }

  // The pinned text, or "failed: " and the failure.
  std::string pin(std::string_view text, const PinOptions& o, std::vector<std::string>* unpinned = nullptr) {
    BinExecutor executor(1);
    RunRoots roots(true);
    Expected<PinnedText> out = PinDockerfile(executor, roots, "Dockerfile", text, o);
    if (!out) return "failed: " + out.error().message;
    if (unpinned != nullptr) *unpinned = out->unpinned;
    return out->text;
  }

  LocalArchive archive_;
  TempDir scratch_;
  TempDir cache_;
  Variables vars_;
};

TEST_F(PinStagesTest, EachStageIsPinnedFromItsOwnArchive) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const std::string snapshot = "RUN echo 'deb http://snapshot.debian.org/archive/debian/" + std::string(kEarly) +
                               " trixie main' > /etc/apt/sources.list && apt-get update\n";
  const Case cases[] = {
      {"a trixie stage and an Ubuntu stage",
       "FROM debian:trixie-slim AS build\nRUN apt-get install -y hello\nFROM ubuntu:24.04\nRUN apt-get install -y "
       "hello\n",
       "FROM debian:trixie-slim AS build\nRUN apt-get install -y hello=2.10-5\nFROM ubuntu:24.04\n"
       "RUN apt-get install -y hello=2.10-3build2\n"},
      {"a base an ARG selects, and a stage from it",
       "ARG BASE=debian:trixie\nFROM ${BASE} AS base\nFROM base\nRUN apt-get install -y hello\n",
       "ARG BASE=debian:trixie\nFROM ${BASE} AS base\nFROM base\nRUN apt-get install -y hello=2.10-5\n"},
      {"an image whose tag names its base, for arm64",
       "FROM --platform=linux/arm64 python:3.13-slim-trixie\nRUN apt-get install -y hello\n",
       "FROM --platform=linux/arm64 python:3.13-slim-trixie\nRUN apt-get install -y hello=2.10-5+arm\n"},
      {"an ARG's package list, pinned in its default",
       "FROM debian:trixie\nARG RUNTIME_PACKAGES=\"curl jq\"\nRUN apt-get install -y $RUNTIME_PACKAGES hello\n",
       "FROM debian:trixie\nARG RUNTIME_PACKAGES=\"curl=8.14.1-2 jq=1.7.1-6\"\n"
       "RUN apt-get install -y $RUNTIME_PACKAGES hello=2.10-5\n"},
      {"a stamp the stage names", "FROM debian:trixie\n" + snapshot + "RUN apt-get install -y hello\n",
       "FROM debian:trixie\n" + snapshot + "RUN apt-get install -y hello=2.10-2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(pin(c.in, options()), c.want) << c.what;
}

// The roots of a file's stages of three archives are made together: their
// updates run side by side, then their minimal sets, then the first
// listing of each; a second run fetches the snapshot's lists no more, and
// pins the same.
TEST_F(PinStagesTest, StagesOfSeveralArchivesMakeTheirRootsSideBySide) {
  const std::string in =
      "FROM debian:trixie AS build\nRUN apt-get install -y hello\n"
      "FROM ubuntu:24.04 AS ubuntu\nRUN apt-get install -y hello\n"
      "FROM debian:trixie\nRUN apt-get -o APT::Snapshot=" +
      std::string(kEarly) + " update && apt-get install -y hello\n";
  const std::string want =
      "FROM debian:trixie AS build\nRUN apt-get install -y hello=2.10-5\n"
      "FROM ubuntu:24.04 AS ubuntu\nRUN apt-get install -y hello=2.10-3build2\n"
      "FROM debian:trixie\nRUN apt-get -o APT::Snapshot=" +
      std::string(kEarly) + " update && apt-get install -y hello=2.10-2\n";
  const std::string update = "apt-get --quiet=1 --error-on=any update", available = "apt-cache dumpavail",
                    show = "apt-cache --quiet=0 --no-all-versions show hello";
  const std::vector<std::vector<std::vector<std::string>>> rounds = {
      {{update, update, update}, {available, available, available}, {show, show, show}},
      // The kept lists of the live archives are brought up to date; their
      // minimal sets stand, as the lists did not change.
      {{update, update}, {show, show, show}},
  };
  for (const auto& want_rounds : rounds) {
    RoundsExecutor executor;
    RunRoots roots(true);
    Expected<PinnedText> out = PinDockerfile(executor, roots, "Dockerfile", in, options());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, want);
    EXPECT_EQ(executor.rounds, want_rounds);
    // Each stage's listing was answered from its own root's round, none run again.
    EXPECT_EQ(std::count(executor.alone.begin(), executor.alone.end(), show), 0) << executor.alone.size();
  }
}

// A base whose release cannot be told is pinned on the machine's apt
// (which knows no hello here), with a warning that -strict counts; -release
// names every stage's release, that one's too.
TEST_F(PinStagesTest, AnUnknownBaseTakesReleaseWhenGiven) {
  const std::string in = "FROM registry.example.com/base:1\nRUN apt-get install -y hello\n";
  PinOptions o = options();
  EXPECT_TRUE(pin(in, o).starts_with("failed: Dockerfile:2: ")) << pin(in, o);
  std::vector<std::string> unpinned;
  o.machine = {"debian", "trixie"};
  EXPECT_EQ(pin("FROM registry.example.com/base:1\n", o, &unpinned), "FROM registry.example.com/base:1\n");
  ASSERT_EQ(unpinned.size(), 1u);
  EXPECT_TRUE(unpinned[0].starts_with("Dockerfile:1: the release of registry.example.com/base:1 cannot be told"))
      << unpinned[0];
  o.release = "trixie";
  EXPECT_EQ(pin(in, o, &unpinned), "FROM registry.example.com/base:1\nRUN apt-get install -y hello=2.10-5\n");
  EXPECT_TRUE(unpinned.empty()) << testing::PrintToString(unpinned);
  // Also for a stage whose release the file names, and on the machine's own release.
  EXPECT_EQ(pin("FROM ubuntu:24.04\nRUN apt-get install -y hello\n", o),
            "FROM ubuntu:24.04\nRUN apt-get install -y hello=2.10-5\n");
}

TEST(MachineRelease, ReadFromOsRelease) {
  const std::pair<std::string, MachineRelease> cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       {"debian", "bookworm"}},
      {"ID=ubuntu\nVERSION_CODENAME='noble'\nID_LIKE=debian\n", {"ubuntu", "noble"}},
      {"ID=debian\nPRETTY_NAME=\"Debian GNU/Linux forky/sid\"\n", {"debian", "sid"}},
      {"ID=fedora\nVERSION_CODENAME=\"\"\n", {}},
      {"ID=ubuntu\n", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ReadMachineRelease(text), want) << text;
}

// A stage of the machine's own release and architectures is pinned on the
// machine's apt (which knows no hello here); another architecture is not.
TEST_F(PinStagesTest, TheMachinesOwnArchiveIsItsApt) {
  PinOptions o = options();
  o.machine = {"debian", "trixie"};
  for (const std::string platform : {"", "--platform=linux/amd64 "}) {
    const std::string got = pin("FROM " + platform + "debian:trixie\nRUN apt-get install -y hello\n", o);
    EXPECT_TRUE(got.starts_with("failed: Dockerfile:2: ")) << platform << got;
  }
  EXPECT_EQ(pin("FROM --platform=linux/arm64 debian:trixie\nRUN apt-get install -y hello\n", o),
            "FROM --platform=linux/arm64 debian:trixie\nRUN apt-get install -y hello=2.10-5+arm\n");
}

// With -installed-here the closure is the machine's apt's own, which here
// knows no tool.
TEST_F(PinStagesTest, TheClosureInstalledHereIsTheMachinesApt) {
  PinOptions o = options();
  o.machine = {"debian", "trixie"};
  o.closure = true;
  o.installedHere = true;
  const std::string got = pin("FROM debian:trixie\nRUN apt-get install -y tool\n", o);
  EXPECT_TRUE(got.starts_with("failed: Dockerfile:2: ")) << got;
}

// On the machine's own release the closure is still the image's: what the
// release's minimal set lacks, not what this machine lacks. Here the
// machine's apt serves trixie from the local archive; the minimal set is
// made from the machine's own lists, and nothing is fetched or kept.
TEST_F(PinStagesTest, TheMachinesOwnReleaseClosureReadsItsLists) {
  const std::string lists = scratch_ / "machine-lists";
  std::filesystem::create_directories(lists + "/partial");
  scratch_.Write("own.list", "deb [trusted=yes] " + archive_.Uri("debian") + " trixie main\n");
  vars_.Set("APT_CONFIG", scratch_.Write("own.conf",
                                         "APT::Architecture \"amd64\";\n"
                                         "APT::Architectures { \"amd64\"; };\n"
                                         "Dir::Etc::sourcelist \"" +
                                             (scratch_ / "own.list") +
                                             "\";\n"
                                             "Dir::Etc::sourceparts \"" +
                                             (scratch_ / "parts") +
                                             "\";\n"
                                             "Dir::State::lists \"" +
                                             lists + "/\";\n"));
  ASSERT_EQ(std::system("apt-get -qq update >/dev/null 2>&1"), 0);
  // Every archive base leads nowhere: a fetch would fail the run.
  for (const char* base : {"BRIMLET_DEBIAN_MIRROR", "BRIMLET_DEBIAN_SECURITY_MIRROR"})
    vars_.Set(base, "[trusted=yes] file:/nonexistent");
  PinOptions o = options();
  o.machine = {"debian", "trixie"};
  o.closure = true;
  const std::string in = "FROM debian:trixie\nRUN apt-get install -y tool\n";
  EXPECT_EQ(pin(in, o), "FROM debian:trixie\nRUN apt-get install -y tool=1.0-1 helper=1.0-1\n");
  EXPECT_TRUE(std::filesystem::is_empty(cache_.path())) << "no lists kept";
}

// A stamp stays what it is, whatever the archive does since; -snapshot
// moves it and the pins with it, and a second run changes nothing.
TEST_F(PinStagesTest, StampsMoveOnlyWithSnapshot) {
  const auto file = [](std::string_view stamp, std::string_view pinned) {
    return "FROM debian:trixie\nARG SNAPSHOT=" + std::string(stamp) +
           "\nRUN apt-get -o APT::Snapshot=$SNAPSHOT update && apt-get install -y hello" +
           (pinned.empty() ? "" : "=" + std::string(pinned)) + "\nFROM debian:trixie\nRUN apt-get install -y curl" +
           (pinned.empty() ? "" : "=8.14.1-2") + "\n";
  };
  const std::string early = pin(file(kEarly, ""), options());
  ASSERT_EQ(early, file(kEarly, "2.10-2"));
  EXPECT_EQ(pin(early, options()), early);
  PinOptions o = options();
  o.snapshot = std::string(kLate);
  std::vector<std::string> unpinned;
  const std::string late = pin(early, o, &unpinned);
  EXPECT_EQ(late, file(kLate, "2.10-3"));
  EXPECT_EQ(pin(late, o), late);
  // A stamp of a stage that installs nothing moves too.
  const auto source = [](std::string_view stamp) {
    return "FROM debian:trixie AS sources\nRUN echo 'deb http://snapshot.debian.org/archive/debian/" +
           std::string(stamp) + " trixie main' > /etc/apt/sources.list\n";
  };
  EXPECT_EQ(pin(source(kEarly), o), source(kLate));
  // The stage on the live archive is warned of, but it is pinned.
  EXPECT_TRUE(unpinned.empty());
}

TEST_F(PinStagesTest, WhatIsNotFullyPinnedIsWarnedAndFailsStrictCheck) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;     // the pinned text
    std::string warning;  // what one of its unpinned warnings says
  };
  const Case cases[] = {
      {"names a source the file adds delivers",
       "FROM debian:trixie\nRUN echo 'deb https://pkgs.example.com/deb stable main' > /etc/apt/sources.list.d/x.list\n"
       "RUN apt-get update && apt-get install -y hello vendor-tool\n",
       "FROM debian:trixie\nRUN echo 'deb https://pkgs.example.com/deb stable main' > /etc/apt/sources.list.d/x.list\n"
       "RUN apt-get update && apt-get install -y hello=2.10-5 vendor-tool\n",
       "Dockerfile:3: vendor-tool: from the source the file adds at Dockerfile:2: not pinned"},
      {"a name both carry",
       "FROM debian:trixie\nRUN echo 'deb https://pkgs.example.com/deb stable main' > /etc/apt/sources.list.d/x.list\n"
       "RUN apt-get update && apt-get install -y hello\n",
       "FROM debian:trixie\nRUN echo 'deb https://pkgs.example.com/deb stable main' > /etc/apt/sources.list.d/x.list\n"
       "RUN apt-get update && apt-get install -y hello=2.10-5\n",
       "Dockerfile:3: hello: the source the file adds at Dockerfile:2 may carry it too"},
      {"an ARG without a default", "FROM debian:trixie\nARG PKGS\nRUN apt-get install -y $PKGS hello\n",
       "FROM debian:trixie\nARG PKGS\nRUN apt-get install -y $PKGS hello=2.10-5\n", "Dockerfile:3: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> unpinned;
    EXPECT_EQ(pin(c.in, options(), &unpinned), c.want) << c.what;
    EXPECT_TRUE(
        std::any_of(unpinned.begin(), unpinned.end(), [&](const std::string& w) { return w.starts_with(c.warning); }))
        << c.what << ": " << testing::PrintToString(unpinned);
    // -check -strict on the pinned file: a change, each warning listed.
    const std::string path = scratch_.Write("Dockerfile", c.want);
    for (bool strict : {false, true}) {
      PinRequest request;
      request.mode = PinRequest::kCheck;
      request.options = options();
      request.strict = strict;
      request.files = {path};
      BinExecutor executor(1);
      Expected<PinOutput> out = PinDockerfiles(executor, request);
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->status, strict ? kPinsStale : 0) << c.what;
      EXPECT_EQ(out->text.find("not fully pinned: " + path + ":") != std::string::npos, strict) << c.what;
    }
  }
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

// Replayed, a file whose stages need two archives stops at the second's
// first install: every archive's commands are written alike, so the
// recording's one answer for each would be the first archive's.
TEST(PinStagesReplay, ARecordingOfTwoArchivesStopsAtTheSecond) {
  FakeExecutor executor;
  executor.Answer("apt-config dump --no-empty --format %f %v%n APT::Architecture APT::Architectures Dir",
                  "APT::Architecture amd64\nAPT::Architectures:: amd64\nDir /\nDir::Etc etc/apt/\n"
                  "Dir::Etc::sourcelist sources.list\nDir::Etc::sourceparts sources.list.d\n");
  executor.Answer("apt-get --quiet=1 --error-on=any update", "");
  executor.Answer(ShowCmd("hello"), "Package: hello\nVersion: 2.10-5\nArchitecture: amd64\nFilename: h.deb\n\n");
  PinOptions o;
  o.machine = {"debian", "trixie"};
  o.live = false;
  RunRoots roots(false);
  const std::string text =
      "FROM debian:trixie\nRUN apt-get install -y hello\nFROM ubuntu:24.04\nRUN apt-get install -y hello\n";
  Expected<PinnedText> out = PinDockerfile(executor, roots, "Dockerfile", text, o);
  ASSERT_FALSE(out.has_value());
  // The Ubuntu stage's root comes first; the machine's own stage stops.
  EXPECT_EQ(out.error().message,
            "Dockerfile:2: this recording cannot be replayed: its run asked apt of two archives (ubuntu noble, this "
            "machine's apt), and a recording holds one answer for each command line; record it with -release, which "
            "pins every stage from one");
  EXPECT_EQ(std::count(executor.calls.begin(), executor.calls.end(), ShowCmd("hello")), 1);

  // With -release every stage is pinned from one root, and the replay goes through.
  FakeExecutor again;
  again.answers = executor.answers;
  RunRoots one(false);
  o.release = "noble";
  Expected<PinnedText> pinned = PinDockerfile(again, one, "Dockerfile", text, o);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message;
  EXPECT_EQ(pinned->text,
            "FROM debian:trixie\nRUN apt-get install -y hello=2.10-5\nFROM ubuntu:24.04\nRUN apt-get install -y "
            "hello=2.10-5\n");
}

}  // namespace
}  // namespace brimlet
