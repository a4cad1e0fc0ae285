/*
 * Checks how the items of an apt-cache show answer are read, and how a walk over them yields
 * records, virtual names and problems. ReadAptShow is tested on its bare item list, while walkOne
 * sends a paragraph through both ReadAptShow and WalkAnswer, with a resolver that answers from a
 * fixed map instead of running a command. The tables compare packages and joined problem text,
 * where nullopt stands for no problem.
 */
#include "apt_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apt_answers_testutil.h"
#include "log.h"

namespace brimlet {
namespace {

using apttest::Packages;
using apttest::ProblemText;
using apttest::textOf;

// The resolver pipeline's answers of the paragraph tests, by name.
const std::map<std::string, std::string, std::less<>> kProviderLines = {
    {"mail-transport-agent", "exim4-daemon-light 4.96-15+deb12u12 (= )\n"},
    {"x-terminal-emulator", "xterm 379-1\n"},
    {"none", "Reverse Provides: \n"},
};

// What one paragraph gives, read and walked with no executor: its own
// record, then the providers found for it, beside its joined problems.
struct Walked {
  Packages all;
  ProblemText err;
};

// Reads the paragraph twice. The first pass takes records straight from the items, because the
// walk drops a paragraph's records once it has a problem and the tests want to see both. The
// second pass walks it for the problems and the virtual names.
Walked walkOne(std::string_view paragraph) {
  Walked w;
  for (const AptItem& item : ReadAptShow(paragraph)) {
    if (item.kind == AptItem::kRecord) w.all.push_back({std::string(item.text), std::string(item.version)});
  }
  // Runs during the WalkAnswer call below, while w is alive. A provider is added as soon as its
  // notice is met, so it stays in w.all even when the paragraph turns out to have a problem.
  const Resolver resolve = [&w](std::string_view name) -> Expected<Resolution> {
    auto it = kProviderLines.find(name);
    EXPECT_NE(it, kProviderLines.end()) << name;
    // EXPECT_NE does not stop the test, so an unlisted name goes on with an empty line rather than
    // reading through the end iterator.
    Resolution r = ReadProviderLine(name, it == kProviderLines.end() ? "" : it->second);
    if (r.provider) w.all.push_back({r.provider->Name, r.provider->Version});
    return r;
  };
  Expected<ShowReading> walked = WalkAnswer(paragraph, resolve);
  EXPECT_TRUE(walked);
  if (!walked) return w;
  w.err = textOf(walked->problems);
  // Each provider kept comes paired with the virtual name it stands for.
  for (const VirtualName& v : walked->virtuals) {
    EXPECT_TRUE(v.provider) << v.name;
    if (!v.provider) continue;
    // The walk moves the provider over unchanged, so Asked and origin must already be set by
    // ReadProviderLine.
    EXPECT_EQ(v.provider->Asked, v.name);
    EXPECT_EQ(v.provider->origin, AptPackage::kProvider);
  }
  return w;
}

// A record from the dpkg status file alone (a Status line and no Filename
// line) is a version no archive delivers; one with both is not.
TEST(ReadAptShowTest, MarksARecordOnlyInstalledHere) {
  const struct {
    const char* what;
    std::string paragraph;
    AptItem::Kind kind;
  } cases[] = {
      {"installed, no file", "Package: a\nStatus: install ok installed\nVersion: 1\n", AptItem::kInstalledOnly},
      {"installed and archived", "Package: a\nStatus: install ok installed\nVersion: 1\nFilename: p/a.deb\n",
       AptItem::kRecord},
      {"archived", "Package: a\nVersion: 1\nFilename: p/a.deb\n", AptItem::kRecord},
      {"neither line, as the fakes answer", "Package: a\nVersion: 1\n", AptItem::kRecord},
      {"a Status line of an earlier record", "Package: z\nStatus: x\nPackage: a\nVersion: 1\n", AptItem::kRecord},
      {"keys differing in case", "Package: a\nstatus: x\nVersion: 1\n", AptItem::kRecord},
  };
  for (const auto& c : cases) {
    const std::vector<AptItem> items = ReadAptShow(c.paragraph);
    // One record and the paragraph's kEnd. The items are views into c.paragraph, which outlives
    // them.
    ASSERT_EQ(items.size(), 2u) << c.what;
    EXPECT_EQ(items[0], (AptItem{c.kind, "a", "1"})) << c.what;
  }
}

TEST(WalkParagraphTest, KeepsRecordsBesideTheError) {
  // The walk itself drops own here because of the nosuchpkg notice; it is in r.all from walkOne's
  // first pass.
  Walked r = walkOne(std::string("Package: own\nVersion: 1\n") + kVirtualNotices);
  EXPECT_EQ(r.all, (Packages{{"own", "1"}, {"exim4-daemon-light", "4.96-15+deb12u12"}, {"xterm", "379-1"}}));
  EXPECT_EQ(r.err, "N: Unable to locate package nosuchpkg");
}

struct ParagraphCase {
  const char* what;
  std::string paragraph;
  Packages want;
  ProblemText err;
};

TEST(WalkParagraphTest, Table) {
  // The apostrophe in Can't counts as the first: none is then the third piece of its notice split
  // at apostrophes, while the notice without quotes splits into only two pieces and is reported
  // whole. The repeated notice for none is resolved twice, but its message is kept once.
  const ParagraphCase cases[] = {
      {"E lines are collected once, in order",
       "Package: a\nVersion: 1\nE: one\nN: Unable to locate package x\nE: one\nE: two",
       {{"a", "1"}},
       "E: one\nN: Unable to locate package x\nE: two"},
      // Only a byte-for-byte equal line is a repeat: case and a longer or
      // shorter text make another problem.
      {"problems differing in case or length are each kept",
       "E: broken\nE: Broken\nE: broke\nE: broken line\nE: broken",
       {},
       "E: broken\nE: Broken\nE: broke\nE: broken line"},
      {"lines without a colon are skipped", "Package: a\njust text\nVersion: 1", {{"a", "1"}}, std::nullopt},
      {"notice with fewer than two apostrophes is a problem",
       "N: Can't select versions from package mta as it is purely virtual",
       {},
       "N: Can't select versions from package mta as it is purely virtual"},
      {"resolver errors join the messages once",
       "N: Can't select versions from package 'none' as it is purely virtual\n"
       "N: Can't select versions from package 'none' as it is purely virtual\n"
       "E: late",
       {},
       "virtual package 'none' has no concrete package providers\nE: late"},
      {"no Package line, no problem", "N: There are 2 additional records.\nFoo: bar", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Walked r = walkOne(c.paragraph);
    EXPECT_EQ(r.all, c.want) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

TEST(ReadAptShowTest, GivesTheItemsInTheOrderMet) {
  // Cut at blank lines, this gives three paragraphs with text, hence three kEnd items; the piece
  // of two blanks gives nothing, not even an end. B fails as a package name, yet its item still
  // carries version 2.
  const std::vector<AptItem> items = ReadAptShow(
      "Package: a\n no colon \nN: Can't select versions from package 'vp' as it is purely virtual\n"
      "E: bad\nVersion: 1\nArchitecture: i386\n\n\nArchitecture: all\nPackage: B\nVersion: 2\n\n  \n\nFoo: bar\n");
  // A record's architecture is its own: one before its Package line is not.
  const std::vector<AptItem> want = {
      {AptItem::kSkipped, "no colon", {}},
      {AptItem::kVirtual, "vp", {}},
      {AptItem::kProblem, "E: bad", {}},
      {AptItem::kRecord, "a", "1", "i386"},
      {AptItem::kEnd, {}, {}},
      {AptItem::kBadName, "B", "2"},
      {AptItem::kEnd, {}, {}},
      {AptItem::kEnd, {}, {}},
  };
  EXPECT_EQ(items, want);
  EXPECT_TRUE(ReadAptShow(" \n\n\n").empty());
}

TEST(WalkParagraphDebugTest, SkippedLinesGoToTheLog) {
  const std::string path = testing::TempDir() + "apt_show_test_debug.log";
  ASSERT_TRUE(brimlet::OpenLog(path, true));
  Walked r = walkOne("Package: a\n  just some text \nVersion: 1");
  brimlet::CloseLog();  // no later test writes debug entries
  EXPECT_EQ(r.all, (Packages{{"a", "1"}}));

  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string log(4096, '\0');
  log.resize(std::fread(log.data(), 1, log.size(), f));
  std::fclose(f);
  std::remove(path.c_str());
  EXPECT_NE(log.find(" Skipping invalid line: just some text\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Skipping invalid line: Package"), std::string::npos) << log;
  // The walk's format string already ends in a newline, so an empty line in the log would mean
  // that a second one was added.
  EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace brimlet
