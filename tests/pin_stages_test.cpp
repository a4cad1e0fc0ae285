// pin-dockerfile's durable pins through the built program, against the real
// apt over a local archive laid out as Debian's and its snapshots: a stamp
// holds under -check while the archive moves on, -snapshot with -write moves
// the stamp and the pins together, a second -write changes nothing, and
// -check -strict fails what is not fully pinned.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apt_fixture.h"
#include "harness.h"

namespace {

using harness::Options;
using harness::Result;
using harness::TempDir;

constexpr const char* kEarly = "20240101T000000Z";
constexpr const char* kLate = "20240601T000000Z";

class PinStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::FindInPath("apt-get").empty() || harness::FindInPath("sha256sum").empty())
      GTEST_SKIP() << "apt-get or sha256sum missing";
    for (const auto& [at, hello] :
         {std::pair{std::string("debian"), "2.10-5"}, std::pair{std::string("snapshot/debian/") + kEarly, "2.10-2"},
          std::pair{std::string("snapshot/debian/") + kLate, "2.10-3"}}) {
      suite(at, "trixie",
            "Package: hello\nVersion: " + std::string(hello) +
                "\nArchitecture: amd64\nFilename: pool/h.deb\nSize: 1\nDescription: h\n\n"
                "Package: curl\nVersion: 8.14.1-2\nArchitecture: amd64\nFilename: pool/c.deb\nSize: 1\n"
                "Description: c\n\n");
      suite(at, "trixie-updates", "");
      const std::string security = at == "debian" ? "debian-security" : "snapshot/debian-security" + at.substr(15);
      suite(security, "trixie-security", "");
    }
    const std::string conf = machine_.Write("machine.conf",
                                            "APT::Architecture \"amd64\";\n"
                                            "APT::Architectures { \"amd64\"; };\n"
                                            "Dir::Etc::sourcelist \"" +
                                                (machine_ / "none.list") + "\";\n");
    env_.setenv = {"BRIMLET_DEBIAN_MIRROR=[trusted=yes] file:" + archive_ / "debian",
                   "BRIMLET_DEBIAN_SECURITY_MIRROR=[trusted=yes] file:" + archive_ / "debian-security",
                   "BRIMLET_DEBIAN_SNAPSHOT=[trusted=yes] file:" + archive_ / "snapshot",
                   "BRIMLET_OS_RELEASE=" + machine_.Write("os-release", "ID=debian\nVERSION_CODENAME=bookworm\n"),
                   "APT_CONFIG=" + conf,
                   "TMPDIR=" + machine_.path(),
                   "XDG_CACHE_HOME=" + machine_ / "cache"};
  }

  // archive/dists/suite with one Packages file for amd64, and its Release.
  void suite(const std::string& archive, const std::string& suite, const std::string& packages) {
    const std::string dists = archive + "/dists/" + suite;
    const std::string file = archive_.Write(dists + "/main/binary-amd64/Packages", packages);
    Options opts;
    opts.program = harness::FindInPath("sha256sum");
    const Result sum = harness::Run({file}, opts);
    ASSERT_EQ(sum.status, 0);
    archive_.Write(dists + "/Release",
                   "Suite: " + suite + "\nCodename: " + suite +
                       "\nDate: Mon, 01 Jan 2024 00:00:00 UTC\nArchitectures: amd64\nComponents: main\nSHA256:\n " +
                       sum.out.substr(0, 64) + " " + std::to_string(packages.size()) + " main/binary-amd64/Packages\n");
  }

  Result run(const std::vector<std::string>& flags) {
    std::vector<std::string> args = flags;
    args.push_back("pin-dockerfile");
    args.push_back("Dockerfile");
    Options opts = env_;
    opts.cwd = work_.path();
    return harness::Run(args, opts);
  }

  std::string file() const { return harness::ReadFile(work_ / "Dockerfile"); }

  TempDir archive_;
  TempDir machine_;
  TempDir work_;
  Options env_;
};

// The file names its stamp in an ARG's default; the second stage names none.
std::string dockerfile(const std::string& stamp, const std::string& hello, const std::string& curl) {
  return "FROM debian:trixie AS build\nARG SNAPSHOT=" + stamp +
         "\nRUN apt-get -o APT::Snapshot=$SNAPSHOT update && apt-get install -y hello" + hello +
         "\nFROM debian:trixie\nRUN apt-get install -y curl" + curl + "\n";
}

TEST_F(PinStagesTest, AStampHoldsAndSnapshotMovesItWithThePins) {
  work_.Write("Dockerfile", dockerfile(kEarly, "", ""));
  Result r = run({"-write"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file(), dockerfile(kEarly, "=2.10-2", "=8.14.1-2"));

  // The live archive moves on; the stage at its stamp does not.
  suite("debian", "trixie",
        "Package: hello\nVersion: 2.10-9\nArchitecture: amd64\nFilename: pool/h.deb\nSize: 1\nDescription: h\n\n"
        "Package: curl\nVersion: 8.14.1-2\nArchitecture: amd64\nFilename: pool/c.deb\nSize: 1\nDescription: c\n\n");
  // Later than the first copy by more than the second that apt compares.
  const std::filesystem::path release = archive_ / "debian/dists/trixie/Release";
  std::filesystem::last_write_time(release, std::filesystem::last_write_time(release) + std::chrono::minutes(1));
  r = run({"-check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const std::string pinned = file();
  work_.Write("Dockerfile", "FROM debian:trixie\nRUN apt-get install -y hello\n");
  r = run({});
  EXPECT_EQ(r.out, "FROM debian:trixie\nRUN apt-get install -y hello=2.10-9\n") << "the live archive moved";
  work_.Write("Dockerfile", pinned);

  // -snapshot moves the stamp's bytes and the pins together; the stage on
  // the live archive is warned of, once, and is no -strict failure.
  for (int pass = 0; pass < 2; ++pass) {
    r = run({"-snapshot", kLate, "-write"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file(), dockerfile(kLate, "=2.10-3", "=8.14.1-2")) << pass;
    EXPECT_EQ(r.err, std::string("brimlet: warning: Dockerfile:4: this stage names no snapshot: it is pinned at ") +
                         kLate +
                         ", but it installs from the live archive, and its pins will vanish from it as the archive "
                         "moves on\n");
  }
  r = run({"-snapshot", kLate, "-check", "-strict"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(PinStagesTest, StrictCheckFailsWhatIsNotFullyPinned) {
  const std::string pinned = "FROM debian:trixie\nARG EXTRA\nRUN apt-get install -y hello=2.10-5 $EXTRA\n";
  work_.Write("Dockerfile", pinned);
  Result r = run({"-check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string warning = "Dockerfile:3: $EXTRA comes from ARG EXTRA, which has no default; it is not pinned";
  EXPECT_EQ(r.err, "brimlet: warning: " + warning + "\n");
  r = run({"-check", "-strict"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "not fully pinned: " + warning + "\n");
  EXPECT_EQ(file(), pinned);
}

}  // namespace
