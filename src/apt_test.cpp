/*
 * Checks how package names become a sorted list of exact versions, with a fake executor in place
 * of apt. GetAptPackages asks apt-cache show for the names and splits the output into paragraphs,
 * and getPackage turns one paragraph into a record, providers and problems. A purely virtual name
 * goes through getNonVirtualPackage, whose showpkg pipeline yields one provider, and the providers
 * are then listed in a second show call. Each test must store its answers under the exact command
 * line before the call, and may afterwards compare the recorded calls to prove which commands ran
 * and in what order.
 */
#include "apt.h"

#include <gtest/gtest.h>

#include "log.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brimlet {
namespace {

using Packages = std::vector<AptPackage>;

// Answers each command line from a table and records the calls in order.
class FakeExecutor : public brimlet::Executor {
 public:
  // Keyed by the whole command line, so a second answer for the same command replaces the first,
  // and repeated calls get the same result.
  std::map<std::string, brimlet::Execution> answers;
  std::vector<std::string> calls;

  void Answer(const std::string& cmd, std::string out, int64_t code = 0) {
    answers[cmd] = brimlet::Execution{cmd, std::move(out), code};
  }

  // The arguments are joined with plain blanks and no quoting, so one argument "a b" and two
  // arguments "a" and "b" look the same in the table. The call is recorded before the lookup,
  // which keeps unexpected commands in the list too.
  brimlet::Expected<brimlet::ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& arg) override {
    std::string cmd(name);
    cmd.push_back(' ');
    for (size_t i = 0; i < arg.size(); ++i) cmd += (i ? " " : "") + arg[i];
    calls.push_back(cmd);
    auto it = answers.find(cmd);
    if (it == answers.end()) {
      // The failure is recorded without stopping, and an empty success is returned so that the
      // code under test can run on to its end.
      ADD_FAILURE() << "unexpected command: " << cmd;
      return std::make_shared<const brimlet::Execution>(brimlet::Execution{cmd, "", 0});
    }
    // A nonzero exit code still comes back as a value and not as an error of Expected. Judging the
    // code is left to the caller, which the death tests below rely on.
    return std::make_shared<const brimlet::Execution>(it->second);
  }
};

std::string ShowCmd(const std::string& names) {
  return "apt-cache --quiet=0 --no-all-versions show " + names;
}

// The name must come in already quoted, as it is pasted into the text that bash reads. The
// pipeline keeps the line after the heading, which is the first provider; with no provider the
// heading itself is the last line and comes through.
std::string ResolveCmd(const std::string& quotedName) {
  return "bash -c apt-cache showpkg " + quotedName + " | grep -A 1 \"Reverse Provides\" | tail -1";
}

// The notices of the measured run: apt prints them all as one paragraph
// after the records.
const char* const kCurlRecord =
    "Package: curl\n"
    "Version: 7.88.1-10+deb12u15\n"
    "Priority: optional\n"
    "Description: command line tool for transferring data with URL syntax\n"
    " curl is a command line tool for transferring data with URL syntax.\n"
    "\n";
// Each virtual name has two notices, of which just the "purely virtual" one leads to a resolver
// call. The unknown package also appears twice but must be reported once. The first and last
// notices are to be ignored.
const char* const kVirtualNotices =
    "N: Ignoring file 'old-mirror.list.disabled' in directory '/etc/apt/sources.list.d/' as it "
    "has an invalid filename extension\n"
    "N: Can't select candidate version from package mail-transport-agent as it has no candidate\n"
    "N: Can't select candidate version from package x-terminal-emulator as it has no candidate\n"
    "N: Unable to locate package nosuchpkg\n"
    "N: Can't select versions from package 'mail-transport-agent' as it is purely virtual\n"
    "N: Can't select versions from package 'x-terminal-emulator' as it is purely virtual\n"
    "N: Unable to locate package nosuchpkg\n"
    "N: There are 2 additional records. Please use the '-a' switch to see them.\n";

void AnswerResolvers(FakeExecutor& fake) {
  // The text after the version, "(= )", is there to show that just the first two fields are used.
  fake.Answer(ResolveCmd("mail-transport-agent"), "exim4-daemon-light 4.96-15+deb12u12 (= )\n");
  fake.Answer(ResolveCmd("x-terminal-emulator"), "xterm 379-1\n");
}

// The paragraph's own record, then its providers.
Packages All(const ParagraphResult& r) {
  Packages all;
  if (r.record) all.push_back(*r.record);
  all.insert(all.end(), r.providers.begin(), r.providers.end());
  return all;
}

struct ListCase {
  const char* what;
  std::vector<std::string> names;
  std::string output;
  std::string want;  // Serialize of the list
  // Tables of successful listings leave this out and so expect no error.
  Error err = std::nullopt;
};

TEST(GetAptPackagesTest, ReadsRecordParagraphs) {
  const std::string noVersion = "invalid version \"\" of package 'a' in apt-cache show output";
  // A paragraph yields one record, built from the last Package and the last Version in it, and
  // lines are trimmed before their key is read. Hence " Version: 9.late" inside a description
  // replaces 1. Paragraphs are parted by adjacent line feeds alone: "\r\n\r\n" has none, nor has a
  // line of blanks, so in those cases both records fall into one paragraph and b=2 wins.
  const ListCase cases[] = {
      {"concrete names", {"b", "a"}, "Package: b\nVersion: 2\n\nPackage: a\nVersion: 1\n", "a=1 b=2"},
      {"epoch keeps its colon", {"a"}, "Package: a\nVersion: 1:2.0-1\n", "a=1:2.0-1"},
      {"continuation line starting with Version sets the version", {"a"},
       "Package: a\nVersion: 1\nDescription: x\n Version: 9.late\n", "a=9.late"},
      {"continuation line starting with Package starts a record", {"other"},
       "Package: a\nVersion: 1\nDescription: x\n Package: other\n Version: 2\n", "other=2"},
      {"several records per paragraph, last wins", {"b"},
       "Package: a\nVersion: 1\n  \nPackage: b\nVersion: 2\n", "b=2"},
      {"CRLF lines form one paragraph", {"b"},
       "Package: a\r\nVersion: 1\r\n\r\nPackage: b\r\nVersion: 2\r\n", "b=2"},
      {"three or more newlines separate like two", {"a", "b"},
       "Package: a\nVersion: 1\n\n\n\n\nPackage: b\nVersion: 2\n", "a=1 b=2"},
      {"Version before any Package is ignored", {"a"}, "Version: 0\nPackage: a\nVersion: 1\n", "a=1"},
      {"keys differing in case or length are ignored", {"b"},
       "Package: a\nversion: 2\nVersions: 3\nPackage : b\nVersion: 1\n", "b=1"},
      {"other one-letter keys and other notices are ignored", {"a"},
       "Package: a\nVersion: 1\nW: something\nN: Nothing about Unable to locate package x\n"
       "N: Ignoring file 'x.list.off' in directory '/etc/apt/sources.list.d/' as it has an "
       "invalid filename extension\n",
       "a=1"},
      {"an architecture, version or release names the package", {"a:amd64", "b=1:2", "c/stable"},
       "Package: a\nVersion: 1\n\nPackage: b\nVersion: 1:2\n\nPackage: c\nVersion: 3\n",
       "a=1 b=1:2 c=3"},
      {"byte-wise sort", {"b", "ab", "a", "1"},
       "Package: b\nVersion: 1\n\nPackage: ab\nVersion: 1\n\nPackage: a\nVersion: 1\n\n"
       "Package: 1\nVersion: 1\n",
       "1=1 a=1 ab=1 b=1"},
  };
  for (const auto& c : cases) {
    FakeExecutor fake;
    std::string joined;
    for (const auto& n : c.names) joined += (joined.empty() ? "" : " ") + n;
    // The answer is stored for the names in the order given, so a call that sorted or dropped
    // names would miss it and fail.
    fake.Answer(ShowCmd(joined), c.output);
    auto [list, err] = GetAptPackages(fake, c.names);
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(list.Serialize(), c.want) << c.what;
  }
}

TEST(GetAptPackagesTest, PassesEveryNameOnceInOrder) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("curl zlib1g curl"),
              "Package: curl\nVersion: 7\n\nPackage: zlib1g\nVersion: 1\n\n"
              "Package: curl\nVersion: 7\n");
  auto [list, err] = GetAptPackages(fake, {"curl", "zlib1g", "curl"});
  EXPECT_EQ(fake.calls, std::vector<std::string>{ShowCmd("curl zlib1g curl")});
  EXPECT_EQ(err, std::nullopt);
  // The command keeps the caller's order, but the list is sorted, and both curl records stay
  // because duplicates are not merged.
  EXPECT_EQ(list.Serialize(), "curl=7 curl=7 zlib1g=1");
}

TEST(GetAptPackagesTest, ResolvesEveryPurelyVirtualName) {
  FakeExecutor fake;
  std::string notices = kVirtualNotices;
  // Without the typo the notices paragraph gives both providers.
  for (std::string line = "N: Unable to locate package nosuchpkg\n";
       notices.find(line) != std::string::npos;) {
    notices.erase(notices.find(line), line.size());
  }
  // The curl record ends in an empty line, so the notices form a paragraph of their own and
  // contribute providers without a record.
  fake.Answer(ShowCmd("mail-transport-agent x-terminal-emulator curl"), kCurlRecord + notices);
  AnswerResolvers(fake);
  fake.Answer(ShowCmd("exim4-daemon-light xterm"),
              "Package: exim4-daemon-light\nVersion: 4.96-15+deb12u12\n\nPackage: xterm\nVersion: 379-1\n");
  auto [list, err] = GetAptPackages(fake, {"mail-transport-agent", "x-terminal-emulator", "curl"});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(list.Serialize(), "curl=7.88.1-10+deb12u15 exim4-daemon-light=4.96-15+deb12u12 xterm=379-1");
  // The order is fixed: one listing of all names, one resolver call for each virtual name as its
  // notice is met, then a single listing for the providers together.
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{ShowCmd("mail-transport-agent x-terminal-emulator curl"),
                                      ResolveCmd("mail-transport-agent"),
                                      ResolveCmd("x-terminal-emulator"),
                                      ShowCmd("exim4-daemon-light xterm")}));
}

TEST(GetAptPackagesTest, MeasuredNoticesReportTheTypoOnce) {
  FakeExecutor fake;
  const std::string names = "mail-transport-agent x-terminal-emulator nosuchpkg curl";
  fake.Answer(ShowCmd(names), std::string(kCurlRecord) + kVirtualNotices);
  AnswerResolvers(fake);
  auto [list, err] =
      GetAptPackages(fake, {"mail-transport-agent", "x-terminal-emulator", "nosuchpkg", "curl"});
  EXPECT_EQ(err, "N: Unable to locate package nosuchpkg");
  // The failed paragraph's resolved records are dropped; curl's paragraph stands.
  EXPECT_EQ(list.Serialize(), "curl=7.88.1-10+deb12u15");
  // One listing and two resolver calls. The providers were dropped with their failed paragraph, so
  // no second listing is made.
  EXPECT_EQ(fake.calls.size(), 3u);
}

TEST(GetPackageTest, KeepsRecordsBesideTheError) {
  FakeExecutor fake;
  AnswerResolvers(fake);
  // Here record and notices share one paragraph. getPackage returns what it found along with the
  // error and leaves the dropping to GetAptPackages. The providers carry the version from the
  // resolver's line, as the second listing is not its work either.
  ParagraphResult r = getPackage(fake, std::string("Package: own\nVersion: 1\n") + kVirtualNotices);
  EXPECT_EQ(All(r), (Packages{{"own", "1"},
                              {"exim4-daemon-light", "4.96-15+deb12u12"},
                              {"xterm", "379-1"}}));
  EXPECT_EQ(r.err, "N: Unable to locate package nosuchpkg");
}

struct ParagraphCase {
  const char* what;
  std::string paragraph;
  // The paragraph's own record comes first, then the providers, as All puts them together.
  Packages want;
  Error err;
};

TEST(GetPackageTest, Table) {
  // Problems keep the order in which they first appear, and messages from the resolver take part
  // in the same joining. In the first case the second "E: one" is dropped, which leaves three
  // lines. A notice counts as a problem only if its wording is known, or if it speaks of a virtual
  // package but has no quoted name to resolve.
  const ParagraphCase cases[] = {
      {"E lines are collected once, in order",
       "Package: a\nVersion: 1\nE: one\nN: Unable to locate package x\nE: one\nE: two", {{"a", "1"}},
       "E: one\nN: Unable to locate package x\nE: two"},
      {"lines without a colon are skipped", "Package: a\njust text\nVersion: 1", {{"a", "1"}},
       std::nullopt},
      {"notice with fewer than two apostrophes is a problem",
       "N: Can't select versions from package mta as it is purely virtual", {},
       "N: Can't select versions from package mta as it is purely virtual"},
      {"resolver errors join the messages once",
       "N: Can't select versions from package 'none' as it is purely virtual\n"
       "N: Can't select versions from package 'none' as it is purely virtual\n"
       "E: late",
       {}, "virtual package 'none' has no concrete package providers\nE: late"},
      {"no Package line, no problem", "N: There are 2 additional records.\nFoo: bar", {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeExecutor fake;
    // This is what the pipeline prints when a package has no providers: the heading alone.
    fake.Answer(ResolveCmd("none"), "Reverse Provides: \n");
    ParagraphResult r = getPackage(fake, c.paragraph);
    EXPECT_EQ(All(r), c.want) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

TEST(GetAptPackagesTest, JoinsProblemsOfParagraphsWithNewline) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("a b"),
              "Package: a\nVersion: 1\nE: first\nE: first\n\nE: second\nN: Unable to locate package b\n\n"
              "Package: c\nVersion: 1\n\nE: first\n");
  auto [list, err] = GetAptPackages(fake, {"a", "b"});
  // Repeats are dropped within a paragraph but not across paragraphs, so "E: first" stands at both
  // ends. The record of a is lost with its paragraph, yet no message about a missing record is
  // added for it.
  EXPECT_EQ(err, "E: first\nE: second\nN: Unable to locate package b\nE: first");
  // The record of c is kept although nobody asked for it.
  EXPECT_EQ(list.Serialize(), "c=1");
}

TEST(GetAptPackagesTest, ManyDistinctProblemsStayLinear) {
  // With 100000 distinct problems, comparing each new one with all earlier ones would take about
  // five thousand million comparisons. The limit of three seconds below is meant to catch that
  // kind of growth.
  constexpr int kLines = 100000;
  std::string out = "Package: a\nVersion: 1\n";
  std::string want;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "E: problem number " + std::to_string(i);
    out += line + "\n" + line + "\n";  // each twice: the second is a duplicate
    want += (i ? "\n" : "") + line;
  }
  FakeExecutor fake;
  fake.Answer(ShowCmd("a"), out);
  const auto start = std::chrono::steady_clock::now();
  auto [list, err] = GetAptPackages(fake, {"a"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, want);
  // All lines belong to one paragraph, so its errors also discard the record of a.
  EXPECT_TRUE(list.Items.empty());
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

struct ResolveCase {
  const char* what;
  std::string output;
  std::optional<AptPackage> pkg;
  Error err;
};

TEST(GetNonVirtualPackageTest, Table) {
  const std::string noProviders = "virtual package 'vp' has no concrete package providers";
  const std::string parseErr =
      "unable to parse space delimited line's package name and version from apt-cache showpkg "
      "output below:\n";
  const std::string aptErr =
      "unable to resolve virtual package 'vp'; apt-cache showpkg output below:\n";
  // Only standard output runs through the pipe, so messages that apt-cache writes to standard
  // error get past grep and tail. That is how two lines can arrive in spite of "tail -1".
  const std::string damaged =
      "W: Target Packages (Packages) is configured multiple times in sources.list:1\n"
      "E: The package cache file is corrupted\n";
  // The output is judged in steps. If it starts with an apt message, the whole text goes into the
  // error. If, once trimmed, it is just the heading, there are no providers. Otherwise it is split
  // at every single blank, and the first two fields must be a valid name and version. So "a  b c"
  // gives the name "a" and an empty version, and " E: x" gives an empty name.
  const ResolveCase cases[] = {
      {"provider line", "exim4-daemon-light 4.96-15+deb12u12 (= )\n",
       AptPackage{"exim4-daemon-light", "4.96-15+deb12u12"}, std::nullopt},
      {"version holds no line feed", "xterm 379-1\n", AptPackage{"xterm", "379-1"}, std::nullopt},
      {"two blanks give an empty version, which is refused", "a  b c", std::nullopt,
       "invalid version \"\" of provider 'a' of virtual package \"vp\""},
      {"Reverse Provides only", "Reverse Provides: \n", std::nullopt, noProviders},
      {"Reverse Provides amid white space", "\n  Reverse Provides:\r\n\n", std::nullopt,
       noProviders},
      {"Reverse Provides with more text is split, and is no package name", "Reverse Provides: x",
       std::nullopt, "invalid package name \"Reverse\" among the providers of virtual package \"vp\""},
      {"empty output", "", std::nullopt, parseErr},
      {"no blank", "nospace\n", std::nullopt, parseErr + "nospace\n"},
      {"W: first", damaged, std::nullopt, aptErr + damaged},
      {"E: first", "E: broken\n", std::nullopt, aptErr + "E: broken\n"},
      {"N: first", "N: note x", std::nullopt, aptErr + "N: note x"},
      {"exactly N-colon-blank", "N: ", std::nullopt, aptErr + "N: "},
      {"E: without blank is not an apt message", "E:x y", std::nullopt,
       "invalid package name \"E:x\" among the providers of virtual package \"vp\""},
      {"lower-case letter is not an apt message", "e: x", std::nullopt,
       "invalid package name \"e:\" among the providers of virtual package \"vp\""},
      {"message after white space is not recognised", " E: x", std::nullopt,
       "invalid package name \"\" among the providers of virtual package \"vp\""},
  };
  for (const auto& c : cases) {
    FakeExecutor fake;
    fake.Answer(ResolveCmd("vp"), c.output);
    auto [pkg, err] = getNonVirtualPackage(fake, "vp");
    EXPECT_EQ(pkg, c.pkg) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    // Whatever the outcome, the resolver runs once and is not tried again.
    EXPECT_EQ(fake.calls, std::vector<std::string>{ResolveCmd("vp")}) << c.what;
  }
}

TEST(IsErrLineTest, Table) {
  // A match needs a capital E, N or W at the very start, then a colon and a blank. Nothing has to
  // follow the blank, so "N: " counts while "E:" does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"E: x", true}, {"N: ", true},  {"W: y", true},  {"E:", false},   {"E:x", false},
      {"", false},    {"N", false},   {"e: x", false}, {" E: x", false}, {"X: y", false},
  };
  for (auto [line, want] : cases) EXPECT_EQ(isErrLine(line), want) << line;
}

TEST(ShellQuoteTest, Table) {
  // Text made up of plain characters is returned unchanged, which keeps ordinary command lines
  // readable. One other character, including any byte outside ASCII, puts the whole text in single
  // quotes. A single quote inside closes the quotes, adds an escaped quote and opens them again:
  // it's becomes 'it'\''s'.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"libstdc++6", "libstdc++6"},
      {"aZ09+-.:_/=@%,", "aZ09+-.:_/=@%,"},
      {"", ""},
      {"a b", "'a b'"},
      {"a;b", "'a;b'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\\''s'"},
      {"a\"b", "'a\"b'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(shellQuote(in), want) << in;
}

TEST(GetNonVirtualPackageTest, QuotesTheNameInThePipeline) {
  FakeExecutor fake;
  // The name tries to close the quotes and start commands of its own. Quoted like this, bash
  // passes it to apt-cache as one word and runs nothing from it.
  const std::string pipeline =
      "bash -c apt-cache showpkg 'x'\\''; $(rm) `id` y' | grep -A 1 \"Reverse Provides\" | tail -1";
  fake.Answer(pipeline, "p 1\n");
  auto [pkg, err] = getNonVirtualPackage(fake, "x'; $(rm) `id` y");
  EXPECT_EQ(fake.calls, std::vector<std::string>{pipeline});
  EXPECT_EQ(pkg, (AptPackage{"p", "1"}));
  EXPECT_EQ(err, std::nullopt);
}

// apt's notices for a version or release it lacks fail the run; other
// notices in the same paragraph do not.
TEST(GetAptPackagesTest, NotFoundNoticesAndUnaccountedNamesAreProblems) {
  // An asked name is matched to a record by its part before ":", "=" or "/", and that part must
  // equal the record's name in full: curl:amd64 looks for curl, and curl-dev does not satisfy it.
  // The message repeats the name as it was asked for. Where apt has already explained a missing
  // name with a "not found" notice, no second message is added.
  const ListCase cases[] = {
      {"a version apt lacks", {"jq", "curl=1.0"},
       "Package: jq\nVersion: 1.6\n\nN: Ignoring file 'x.off' in directory '/etc/apt/sources.list.d/' as "
       "it has an invalid filename extension\nN: Version '1.0' for 'curl' was not found\n"
       "N: Version '1.0' for 'curl' was not found\n",
       "jq=1.6", "N: Version '1.0' for 'curl' was not found"},
      {"a release apt lacks", {"curl/nosuch"},
       "N: Release 'nosuch' for 'curl' was not found\nN: No packages found\n", "",
       "N: Release 'nosuch' for 'curl' was not found"},
      {"a name apt passes over, named once", {"jq", "curl", "curl"}, "Package: jq\nVersion: 1.6\n", "jq=1.6",
       "apt-cache gave no record for package 'curl'"},
      {"a record of another package does not count", {"curl:amd64"}, "Package: curl-dev\nVersion: 1\n",
       "curl-dev=1", "apt-cache gave no record for package 'curl:amd64'"},
  };
  for (const auto& c : cases) {
    FakeExecutor fake;
    std::string joined;
    for (const auto& n : c.names) joined += (joined.empty() ? "" : " ") + n;
    fake.Answer(ShowCmd(joined), c.output);
    auto [list, err] = GetAptPackages(fake, c.names);
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(list.Serialize(), c.want) << c.what;
    // None of these cases has a virtual name, so the first listing is the only command.
    EXPECT_EQ(fake.calls.size(), 1u) << c.what;
  }
}

// The provider's version is the one its own listing gives, asked once per
// provider in the order met, whatever version the resolver's line held.
TEST(GetAptPackagesTest, ProvidersArePinnedFromTheirListing) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("vp vq curl vp"),
              "Package: curl\nVersion: 7\n\n"
              "N: Can't select versions from package 'vp' as it is purely virtual\n"
              "N: Can't select versions from package 'vq:i386' as it is purely virtual\n"
              "N: Can't select versions from package 'vp' as it is purely virtual\n");
  fake.Answer(ResolveCmd("vp"), "libx-dev 1.0-1+deb12u5 (= )\n");
  // The resolver is asked for the name in the notice, with its architecture, and not for the plain
  // "vq" that was passed in.
  fake.Answer(ResolveCmd("vq:i386"), "liby:i386 2.0 (= )\n");
  // The notices lead to libx-dev twice, but the second listing names it once.
  fake.Answer(ShowCmd("libx-dev liby:i386"),
              "Package: libx-dev\nVersion: 1.0-1+deb12u15\n\nPackage: liby\nVersion: 2.1\n");
  auto [list, err] = GetAptPackages(fake, {"vp", "vq", "curl", "vp"});
  EXPECT_EQ(err, std::nullopt);
  // The versions are those of the second listing, deb12u15 and not the resolver's deb12u5.
  // libx-dev appears twice because its notice did, and liby keeps the ":i386" that its record
  // lacks.
  EXPECT_EQ(list.Serialize(), "curl=7 libx-dev=1.0-1+deb12u15 libx-dev=1.0-1+deb12u15 liby:i386=2.1");
  EXPECT_EQ(fake.calls.back(), ShowCmd("libx-dev liby:i386"));
  // One listing, three resolver calls, as vp is resolved again for its second notice, and one
  // listing of the providers.
  EXPECT_EQ(fake.calls.size(), 5u);
}

TEST(SerializeTest, Table) {
  EXPECT_EQ(AptPackages{}.Serialize(), "");
  EXPECT_EQ((AptPackages{{{"a", "1:2"}}}).Serialize(), "a=1:2");
  // Fields are written as they stand, with no check or quoting, so an empty package becomes a bare
  // "=".
  EXPECT_EQ((AptPackages{{{"", ""}, {"b c", "x y"}}}).Serialize(), "= b c=x y");
}

TEST(GetAptPackagesDeathTest, FailedListingEndsTheProgram) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("nosuch"), "E: No packages found\n", 100);
  // The call ends the process, so it runs in a child, and the pattern is matched against the
  // child's standard error. The program exits with 1 whatever the command's code was, which
  // appears in the message alone. The brackets are escaped because the text is a regular
  // expression.
  EXPECT_EXIT(GetAptPackages(fake, {"nosuch"}), testing::ExitedWithCode(1),
              "Exited with status code 100; see combined std\\[out,err\\] below:\nE: No packages found");
}

TEST(GetAptPackagesDeathTest, FailedResolverEndsTheProgram) {
  FakeExecutor fake;
  // The output is no apt message and would parse as a name and a version, so it is the exit code
  // that must stop it here.
  fake.Answer(ResolveCmd("vp"), "broken pipe\n", 141);
  EXPECT_EXIT(getNonVirtualPackage(fake, "vp"), testing::ExitedWithCode(1),
              "Exited with status code 141");
}

// Turns debug entries on for the rest of the process, so it comes last.
TEST(GetPackageDebugTest, SkippedLinesGoToTheLog) {
  const std::string path = testing::TempDir() + "apt_test_debug.log";
  brimlet::Init(path, true);
  FakeExecutor fake;
  ParagraphResult r = getPackage(fake, "Package: a\n  just some text \nVersion: 1");
  EXPECT_EQ(All(r), (Packages{{"a", "1"}}));

  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string log(4096, '\0');
  // fread returns the number of bytes read, and cutting the buffer to that keeps its zero bytes
  // out of the searches below.
  log.resize(std::fread(log.data(), 1, log.size(), f));
  std::fclose(f);
  // The file is removed before the checks, so that a failing one leaves nothing behind.
  std::remove(path.c_str());
  // The line was indented and ended in a blank, but is logged trimmed. The blank before "Skipping"
  // shows that the entry has something in front of the message.
  EXPECT_NE(log.find(" Skipping invalid line: just some text\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Skipping invalid line: Package"), std::string::npos) << log;
  // Each entry ends in one line feed, so a message that brought its own would show up as an empty
  // line.
  EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace brimlet
