// pin-dockerfile's stages against the real apt, each pinned from its own
// private root over a local archive laid out as Debian's and Ubuntu's: the
// release from FROM, an ARG's default, the closure against the release's
// minimal set, the snapshot stamps, the sources a stage adds, -strict.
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
#include "pin_dockerfile.h"
#include "process.h"

namespace brimlet {
namespace {

constexpr std::string_view kEarly = "20240101T000000Z";
constexpr std::string_view kLate = "20240601T000000Z";

// Sets variables for one test and puts the old values back.
class Variables {
 public:
  void Set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    setenv(name, value.c_str(), 1);
  }
  ~Variables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string required(const std::string& name, const std::string& version, const std::string& arch) {
  return ArchiveStanza(name, version, arch, "Priority: required\n");
}

// trixie (amd64 and arm64), its snapshots at two stamps where hello's
// version differs, and Ubuntu's noble. The machine's own apt knows no
// package at all: whatever a stage's root does not answer fails.
class PinStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SearchPath("apt-get") || !SearchPath("sha256sum")) GTEST_SKIP() << "apt-get or sha256sum missing";
    const auto trixie = [](const std::string& hello) {
      return std::map<std::string, std::string>{
          {"amd64", ArchiveStanza("hello", hello, "amd64") + required("libc6", "2.41-6", "amd64") +
                        ArchiveStanza("curl", "8.14.1-2", "amd64") + ArchiveStanza("jq", "1.7.1-6", "amd64") +
                        ArchiveStanza("tool", "1.0-1", "amd64", "Depends: libc6, helper\n") +
                        ArchiveStanza("helper", "1.0-1", "amd64", "Depends: libc6 (>= 2.41)\n")},
          {"arm64", ArchiveStanza("hello", hello + "+arm", "arm64") + required("libc6", "2.41-6", "arm64")}};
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
                                                                 required("libc6", "2.39-0ubuntu8", "amd64")}}
              : std::map<std::string, std::string>{});
    }
    vars_.Set("BRIMLET_DEBIAN_MIRROR", "[trusted=yes] " + archive_.Uri("debian"));
    vars_.Set("BRIMLET_DEBIAN_SECURITY_MIRROR", "[trusted=yes] " + archive_.Uri("debian-security"));
    vars_.Set("BRIMLET_DEBIAN_SNAPSHOT", "[trusted=yes] " + archive_.Uri("snapshot"));
    vars_.Set("BRIMLET_UBUNTU_MIRROR", "[trusted=yes] " + archive_.Uri("ubuntu"));
    vars_.Set("TMPDIR", scratch_.path());
    vars_.Set("XDG_CACHE_HOME", cache_.path());
    vars_.Set("APT_CONFIG", scratch_.Write("machine.conf",
                                           "APT::Architecture \"amd64\";\n"
                                           "APT::Architectures { \"amd64\"; };\n"
                                           "Dir::Etc::sourcelist \"" +
                                               (scratch_ / "machine.list") +
                                               "\";\n"
                                               "Dir::Etc::sourceparts \"" +
                                               (scratch_ / "parts") + "\";\n"));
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
