// -release, -arch and -snapshot against the real apt over a local archive
// laid out as Debian's (file: URIs, [trusted=yes] through the BRIMLET_*
// base variables): every command answers with each release's, stamp's and
// architecture's versions, install-list and -closure add what apt-get's
// simulation in the root says, a snapshot's kept lists are never fetched
// again, a recording replays where no apt exists, and bad values and a
// failed update are reported. apt-get is wrapped on PATH so that each of
// its runs notes its arguments and keeps what a simulation printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apt_e2e.h"
#include "local_archive_testutil.h"

namespace {

using namespace apt_e2e;

// SetUp builds snapshot trees for these two stamps. hello is 2.10-2 at kEarly and 2.10-3 at kLate,
// and the live bookworm also has 2.10-3, so only kEarly tells a snapshot's answer from a live one.
constexpr const char* kEarly = "20240101T000000Z";
constexpr const char* kLate = "20240601T000000Z";
// Compared with whole lines of the notes file, where the wrapper joins the arguments with single
// spaces. An update run with other options or another order would count as none.
const std::string kUpdate = "--quiet=1 --error-on=any update";

std::string required(const std::string& name, const std::string& version, const std::string& arch) {
  return brimlet::ArchiveStanza(name, version, arch, "Priority: required\n");
}

// Drops order and repeats, for comparing package lists whose order differs.
std::set<std::string> wordSet(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// gtest makes a new fixture object for each test, so the archive, the notes and the lists kept
// under dir_/cache start afresh and no test sees what another one fetched.
class ArchiveFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looked up on the test's own PATH and written into the wrapper as an absolute path. A bare
    // apt-get there would find the wrapper again, because env() puts its directory first.
    real_ = harness::FindInPath("apt-get");
    if (real_.empty() || harness::FindInPath("sha256sum").empty()) GTEST_SKIP() << "apt-get or sha256sum missing";
    // bookworm at two stamps and live, trixie live; libc6 is required and
    // base-files essential, so the minimal installed set holds them.
    const auto bookworm = [](const std::string& hello) {
      // Both architectures' stanzas, with hello's version as the only part that varies between
      // stamps. In amd64, tool needs helper and helper needs libc6 (>= 2.36), which 2.36-9 meets.
      // hello exists only for amd64 and libfoo only for i386, which the architecture checks rely
      // on.
      return std::map<std::string, std::string>{
          {"amd64", brimlet::ArchiveStanza("hello", hello, "amd64") + required("libc6", "2.36-9", "amd64") +
                        brimlet::ArchiveStanza("base-files", "12.4", "amd64", "Essential: yes\n") +
                        brimlet::ArchiveStanza("tool", "1.0-1", "amd64", "Depends: libc6, helper\n") +
                        brimlet::ArchiveStanza("helper", "1.0-1", "amd64", "Depends: libc6 (>= 2.36)\n")},
          {"i386", brimlet::ArchiveStanza("libfoo", "1.0-1", "i386") + required("libc6", "2.36-9", "i386")}};
    };
    archive_.AddSuite("debian", "bookworm", bookworm("2.10-3"));
    // The updates and security suites get no stanzas, so the versions that the tests expect come
    // from bookworm and trixie themselves.
    archive_.AddSuite("debian", "bookworm-updates", {});
    archive_.AddSuite("debian-security", "bookworm-security", {});
    archive_.AddSuite(
        "debian", "trixie",
        {{"amd64", brimlet::ArchiveStanza("hello", "2.10-5", "amd64") + required("libc6", "2.41-6", "amd64") +
                       brimlet::ArchiveStanza("tool", "2.0-1", "amd64", "Depends: libc6\n")}});
    archive_.AddSuite("debian", "trixie-updates", {});
    archive_.AddSuite("debian-security", "trixie-security", {});
    // Gives paths such as snapshot/debian/20240101T000000Z with bookworm below them. Other stamps
    // have no tree, which the failed-update test uses with 20200101T000000Z.
    for (const auto& [stamp, hello] : {std::pair{kEarly, "2.10-2"}, std::pair{kLate, "2.10-3"}}) {
      const std::string at = "/" + std::string(stamp);
      archive_.AddSuite("snapshot/debian" + at, "bookworm", bookworm(hello));
      archive_.AddSuite("snapshot/debian" + at, "bookworm-updates", {});
      archive_.AddSuite("snapshot/debian-security" + at, "bookworm-security", {});
    }
    // Starts out empty, so a test that expects no apt-get run can check it without clearing it
    // first.
    dir_.Write("notes", "");
    // Appends one line of arguments for each run. When the first argument is --simulate, standard
    // output goes to the file "simulated", overwriting the previous simulation, and is then
    // printed. The exit status is saved in s before cat, which would otherwise replace it. Other
    // runs exec the real apt-get, so their output and status pass through untouched.
    dir_.Script("bin/apt-get", "printf '%s\\n' \"$*\" >> " + dir_ / "notes" +
                                   "\n"
                                   "case \"$1\" in --simulate) " +
                                   real_ + " \"$@\" > " + dir_ / "simulated" + "; s=$?; cat " + dir_ / "simulated" +
                                   "; exit $s;; esac\nexec " + real_ + " \"$@\"");
    // Must exist before the first run: it is the program's TMPDIR, and the leftover checks iterate
    // over it, which throws for a missing directory.
    dir_.Mkdir("tmp");
    // The machine's apt, for a run that takes its sources to a snapshot.
    dir_.Write("machine.list", "deb [trusted=yes] " + archive_.Uri("debian") + " bookworm main\n");
    // Source parts are pointed below dir_ as well as the source list, so the host's
    // /etc/apt/sources.list.d adds nothing. The one architecture, amd64, is what a run without
    // -arch is expected to use.
    dir_.Write("machine.conf",
               "APT::Architecture \"amd64\";\nAPT::Architectures { \"amd64\"; };\n"
               "Dir::Etc::sourcelist \"" +
                   dir_ / "machine.list" +
                   "\";\n"
                   "Dir::Etc::sourceparts \"" +
                   dir_ / "parts" + "\";\n");
    dir_.Write("Dockerfile", "FROM debian\nRUN apt-get update && apt-get install -y hello\n");
  }

  // Without a path, the wrapper's directory comes before the system's, so apt-get means the
  // wrapper while other tools are still found. A given path replaces PATH entirely. The working
  // directory lets tests name the Dockerfile without its path.
  Options env(const std::string& path = "") const {
    Options opts;
    opts.cwd = dir_.path();
    opts.setenv = {"BRIMLET_DEBIAN_MIRROR=[trusted=yes] " + archive_.Uri("debian"),
                   "BRIMLET_DEBIAN_SECURITY_MIRROR=[trusted=yes] " + archive_.Uri("debian-security"),
                   "BRIMLET_DEBIAN_SNAPSHOT=[trusted=yes] " + archive_.Uri("snapshot"),
                   "XDG_CACHE_HOME=" + dir_ / "cache",
                   "TMPDIR=" + dir_ / "tmp",
                   "APT_CONFIG=" + dir_ / "machine.conf",
                   "PATH=" + (path.empty() ? dir_ / "bin" + ":/usr/bin:/bin" : path)};
    return opts;
  }

  // A recorded run, its recording replayed with no apt on PATH and the
  // same outcome; the apt-get command lines of the recorded run.
  Result recordAndReplay(const Args& args, std::vector<std::string>* aptGets = nullptr) {
    // The logging flags go ahead of args, whose tail is the command and its operands.
    Args recorded = {"-debug", "-log", dir_ / "run.log"};
    recorded.insert(recorded.end(), args.begin(), args.end());
    // Cleared so that aptGets holds this run's command lines alone.
    dir_.Write("notes", "");
    Result live = harness::Run(recorded, env());
    // Copied out before the early return, so a caller gets the command lines of a failed run too.
    if (aptGets != nullptr) *aptGets = notes();
    // A failed run is not replayed, and the checks below, including the one for leftovers in tmp,
    // are skipped. The caller has to check the status itself.
    if (live.status != 0) return live;
    // The replay reads a copy and logs to a file of its own, which leaves the recording in run.log
    // as the live run wrote it.
    dir_.Write("replay.log", harness::ReadFile(dir_ / "run.log"));
    Args replayed = {"-replayfile", dir_ / "replay.log", "-log", dir_ / "replay-own.log"};
    replayed.insert(replayed.end(), args.begin(), args.end());
    // PATH is one empty directory here, so a replay that tried to start apt-get would not find
    // even the wrapper. It therefore leaves the notes and the last simulation as the live run left
    // them.
    const Result again = harness::Run(replayed, env(dir_.Mkdir("empty")));
    EXPECT_EQ(again.status, live.status) << again.err;
    EXPECT_EQ(again.out, live.out);
    // Checked against empty rather than against live.err: the replay must be silent even where the
    // live run printed a warning.
    EXPECT_EQ(again.err, "") << "replayed " << args.back();
    // Every private root and cache is gone with the run.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "tmp"), {}), 0);
    return live;
  }

  // One element for each apt-get run, in the order they started. An empty file gives an empty
  // vector.
  std::vector<std::string> notes() const {
    std::vector<std::string> lines;
    std::istringstream in(harness::ReadFile(dir_ / "notes"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The packages the last simulation installs, as name=version in byte order.
  std::string simulatedInstalls() const {
    // The set sorts the pins by byte and drops repeats.
    std::set<std::string> pins;
    std::istringstream in(harness::ReadFile(dir_ / "simulated"));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Inst ")) continue;
      std::istringstream words(line.substr(5));
      std::string name, word;
      words >> name;
      // Skips the bracketed installed version that apt prints for an upgrade and stops at the word
      // with the candidate, whose opening parenthesis is cut off below. "Inst tool (1.0-1 ..."
      // gives tool=1.0-1, and "Inst libc6 [2.36-8] (2.36-9 ..." gives libc6=2.36-9.
      while (words >> word && word.front() == '[') {
      }
      pins.insert(name + "=" + word.substr(1));
    }
    // Joined by single spaces with none at the end, so that adding a newline gives exactly the
    // line install-list should print.
    std::string text;
    for (const std::string& pin : pins) text += (text.empty() ? "" : " ") + pin;
    return text;
  }

  brimlet::LocalArchive archive_;
  TempDir dir_;
  std::string real_;
};

TEST_F(ArchiveFlagsTest, EveryCommandAnswersForTheReleaseStampAndArchitecture) {
  struct Case {
    Args flags;
    std::string hello;  // hello's version there
  };
  // The flags must start with a flag and its value, because the failure label below reads
  // flags[1]. "13" asks for trixie by number, hence 2.10-5.
  const Case cases[] = {
      {{"-release", "bookworm", "-arch", "amd64"}, "2.10-3"},
      {{"-release", "13", "-arch", "amd64"}, "2.10-5"},
      {{"-release", "bookworm", "-arch", "amd64", "-snapshot", kEarly}, "2.10-2"},
      {{"-release", "bookworm", "-arch", "amd64", "-snapshot", kLate}, "2.10-3"},
      // The machine's sources and architecture, taken to a snapshot.
      {{"-snapshot", kEarly}, "2.10-2"},
      // The machine's amd64 is not the native architecture here.
      {{"-release", "bookworm", "-arch", "i386,amd64"}, "2.10-3"},
  };
  for (const Case& c : cases) {
    const std::string what = c.flags[1] + " " + c.flags.back();
    const auto run = [&](const Args& command) {
      Args args = c.flags;
      args.insert(args.end(), command.begin(), command.end());
      return recordAndReplay(args);
    };
    // The architecture is spelled out because i386 comes first in the last case and has no hello.
    // normalized-list is expected to leave the qualifier out of its answer, while install-list
    // keeps it.
    Result r = run({"normalized-list", "hello:amd64"});
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.out, "hello=" + c.hello + "\n") << what;
    EXPECT_EQ(r.err, "") << what;
    r = run({"install-list", "hello:amd64"});
    EXPECT_EQ(r.out, "hello:amd64=" + c.hello + "\n") << what << r.err;
    // The Dockerfile names hello without an architecture, so with i386,amd64 the version has to
    // come from the second architecture.
    r = run({"pin-dockerfile", "Dockerfile"});
    EXPECT_EQ(r.out, "FROM debian\nRUN apt-get update && apt-get install -y hello=" + c.hello + "\n") << what << r.err;
  }
  // i386 answers only where it is one of the architectures.
  Result r = recordAndReplay({"-release", "bookworm", "-arch", "amd64,i386", "normalized-list", "libfoo:i386"});
  EXPECT_EQ(r.out, "libfoo=1.0-1\n") << r.err;
  r = recordAndReplay({"-release", "bookworm", "-arch", "amd64", "normalized-list", "libfoo:i386"});
  // Being a failure, this run comes back from recordAndReplay without a replay.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unable to locate package libfoo:i386"), std::string::npos) << r.err;
}

TEST_F(ArchiveFlagsTest, InstallsAddWhatTheSimulationOnTheMinimalSetSays) {
  struct Case {
    std::string release;
    std::string want;  // what the install adds to the minimal set
  };
  // The two releases differ in tool's dependencies: bookworm's brings in helper, trixie's needs
  // only libc6.
  for (const Case& c : {Case{"bookworm", "helper=1.0-1 tool=1.0-1"}, Case{"trixie", "tool=2.0-1"}}) {
    std::vector<std::string> aptGets;
    Result r = recordAndReplay({"-release", c.release, "-arch", "amd64", "install-list", "tool"}, &aptGets);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared with apt's own simulation and then with a fixed list, so a mistake in parsing the
    // simulation cannot pass by agreeing with the same mistake in the output.
    EXPECT_EQ(r.out, simulatedInstalls() + "\n");
    EXPECT_EQ(r.out, c.want + "\n");  // libc6 and base-files are installed already
    // The simulation's command line is the same as without a root.
    EXPECT_TRUE(std::any_of(aptGets.begin(), aptGets.end(),
                            [](const std::string& a) { return a.starts_with("--simulate --quiet=1 install tool="); }));

    dir_.Write("Dockerfile", "FROM debian\nRUN apt-get install -y tool\n");
    r = recordAndReplay({"-release", c.release, "-arch", "amd64", "-closure", "pin-dockerfile", "Dockerfile"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The operand's pin first, then what the simulation brings in.
    const std::string prefix = "FROM debian\nRUN apt-get install -y ";
    // An ASSERT because substr below throws when the output is shorter than the prefix.
    ASSERT_TRUE(r.out.starts_with(prefix + "tool=") && r.out.ends_with("\n")) << r.out;
    // Compared as sets because the orders differ: for bookworm the Dockerfile has tool before
    // helper, while simulatedInstalls() sorts helper first.
    EXPECT_EQ(wordSet(r.out.substr(prefix.size())), wordSet(simulatedInstalls()));
  }
}

TEST_F(ArchiveFlagsTest, ASnapshotsKeptListsAreNotFetchedAgain) {
  // The element type is std::string, not auto, so that stamp == kEarly below compares text and not
  // pointers.
  for (const std::string stamp : {kEarly, kLate}) {
    for (int run = 0; run < 2; ++run) {
      std::vector<std::string> aptGets;
      const Result r = recordAndReplay(
          {"-release", "bookworm", "-arch", "amd64", "-snapshot", stamp, "normalized-list", "hello"}, &aptGets);
      EXPECT_EQ(r.out, std::string("hello=") + (stamp == kEarly ? "2.10-2" : "2.10-3") + "\n") << r.err;
      // The first run for a stamp fetches once and the second not at all. kLate's first run must
      // fetch again although kEarly's lists are already kept, so lists of one stamp may not serve
      // another.
      EXPECT_EQ(std::count(aptGets.begin(), aptGets.end(), kUpdate), run == 0 ? 1 : 0) << stamp << run;
    }
  }
  // A live archive's lists are brought up to date on every run.
  for (int run = 0; run < 2; ++run) {
    std::vector<std::string> aptGets;
    recordAndReplay({"-release", "bookworm", "-arch", "amd64", "normalized-list", "hello"}, &aptGets);
    EXPECT_EQ(std::count(aptGets.begin(), aptGets.end(), kUpdate), 1) << run;
  }
}

TEST_F(ArchiveFlagsTest, AValueOfNoReleaseArchitectureOrTimeIsAUsageError) {
  struct Case {
    Args flags;
    std::string report;
  };
  // The values fail for different reasons: an unknown name, an architecture the release lacks, a
  // repeated one, a stamp without its time part, and a well-formed stamp that lies in the future.
  const Case cases[] = {
      {{"-release", "bookwrom"},
       "-release: unknown release \"bookwrom\"; give a code name or number: bullseye (11), bookworm (12), trixie "
       "(13), forky (14), sid (unstable), focal (20.04), jammy (22.04), noble (24.04), plucky (25.04), questing "
       "(25.10), resolute (26.04)"},
      {{"-release", "noble", "-arch", "mips64el"},
       "-arch: unknown architecture \"mips64el\" for noble; give ARCH[,ARCH...] of amd64, arm64, armhf, i386, "
       "ppc64el, riscv64, s390x"},
      {{"-arch", "amd64,amd64"}, "-arch: architecture \"amd64\" is given twice"},
      {{"-snapshot", "20240101"},
       "-snapshot: \"20240101\" is no time of the archive; give YYYYMMDDTHHMMSSZ, a UTC time not in the future such "
       "as 20240926T000000Z, or now"},
      {{"-snapshot", "99990101T000000Z"},
       "-snapshot: \"99990101T000000Z\" is no time of the archive; give YYYYMMDDTHHMMSSZ, a UTC time not in the "
       "future such as 20240926T000000Z, or now"},
  };
  // The usage text is taken from the program's standard error, so the expected output follows it
  // when the help changes.
  const Result usage = harness::Run({"-help"});
  for (const Case& c : cases) {
    for (const Args& command :
         {Args{"normalized-list", "hello"}, Args{"install-list", "hello"}, Args{"pin-dockerfile", "Dockerfile"}}) {
      Args args = c.flags;
      args.insert(args.end(), command.begin(), command.end());
      dir_.Write("notes", "");
      const Result r = harness::Run(args, env());
      EXPECT_EQ(r.status, 2) << c.report;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.report + "\n" + usage.err);
      // The value must be rejected before apt-get is started at all.
      EXPECT_TRUE(notes().empty());
    }
  }
}

TEST_F(ArchiveFlagsTest, ARunThatNeedsNoAptFetchesNothing) {
  dir_.Write("Dockerfile", "FROM debian\nRUN echo no install here\n");
  struct Case {
    Args command;
    int status;
  };
  // The first two commands fail on their operands alone, and the third succeeds because its
  // Dockerfile installs nothing. None of them needs a package list.
  for (const Case& c : {Case{{"normalized-list", "bash|id"}, 1}, Case{{"install-list", "hello", "hello=1"}, 1},
                        Case{{"pin-dockerfile", "Dockerfile"}, 0}}) {
    Args args = {"-release", "bookworm", "-arch", "amd64"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const Result r = harness::Run(args, env());
    EXPECT_EQ(r.status, c.status) << c.command[0] << r.err;
    EXPECT_TRUE(notes().empty()) << c.command[0];
    // Not even the cache directory may appear, which shows that no lists were prepared.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cache/brimlet")) << c.command[0];
  }
}

TEST_F(ArchiveFlagsTest, AFailedUpdateFailsTheRunWithAptsWords) {
  for (const Args& command : {Args{"normalized-list", "hello"}, Args{"install-list", "hello"},
                              Args{"-write", "pin-dockerfile", "Dockerfile"}}) {
    // Read before the run, to prove below that -write leaves the file unchanged when the update
    // fails.
    const std::string dockerfile = harness::ReadFile(dir_ / "Dockerfile");
    Args args = {"-release", "bookworm", "-arch", "amd64", "-snapshot", "20200101T000000Z"};
    args.insert(args.end(), command.begin(), command.end());
    const Result r = harness::Run(args, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // pin-dockerfile names the install that the root was made for.
    const std::string where = command.back() == "Dockerfile" ? "Dockerfile:2: " : "";
    EXPECT_TRUE(
        r.err.starts_with(where +
                          "Error encountered running apt-get --quiet=1 --error-on=any update\nExited with status code "
                          "100; see combined std[out,err] below:\n"))
        << r.err;
    EXPECT_NE(r.err.find("E: Failed to fetch " + archive_.Uri("snapshot/debian/20200101T000000Z/dists/bookworm/")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(harness::ReadFile(dir_ / "Dockerfile"), dockerfile);
    // Repeated here because these failing runs do not go through recordAndReplay and its own
    // check.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "tmp"), {}), 0);
  }
  // "now" is named before anything is fetched, failed or not.
  const Result now =
      harness::Run({"-release", "bookworm", "-arch", "amd64", "-snapshot", "now", "normalized-list", "hello"}, env());
  // Fails because the archive has no tree for the current time. The warning still has to be
  // printed first.
  EXPECT_EQ(now.status, 1);
  EXPECT_TRUE(now.err.starts_with("brimlet: warning: -snapshot now is 20")) << now.err;
  // The first line must be exactly as long as one with a full stamp, so the time is written out to
  // its final Z without pinning its value.
  EXPECT_EQ(now.err.find('\n'), std::string("brimlet: warning: -snapshot now is 20240101T000000Z").size()) << now.err;
}

TEST_F(ArchiveFlagsTest, AMissingKeyringNamesItsPackage) {
  // With the keyring present the error under test cannot occur.
  if (harness::FileExists("/usr/share/keyrings/ubuntu-archive-keyring.gpg"))
    GTEST_SKIP() << "ubuntu-keyring is installed";
  dir_.Write("notes", "");
  const Result r = harness::Run({"-release", "noble", "normalized-list", "hello"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "The archive keyring /usr/share/keyrings/ubuntu-archive-keyring.gpg is missing (no such file or "
            "directory): install the package ubuntu-keyring.\n");
  // The missing keyring has to be noticed before apt-get is run, not reported by a failed update.
  EXPECT_TRUE(notes().empty());
}

}  // namespace
