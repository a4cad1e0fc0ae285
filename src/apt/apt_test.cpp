/*
 * Runs the way from package names to pins against a FakeExecutor, which gives canned answers
 * instead of starting commands. A listing test first registers an answer for the command lines it
 * expects, then calls ListAptPackages or GetAptPackages and compares the pins, the joined problems
 * or fake.calls, the commands in the order they ran. The path under test is one show command for
 * all names, a resolver for each purely virtual notice, then one show command for the providers
 * found. Without virtual names only the first command runs.
 */
#include "apt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "apt_answers_testutil.h"
#include "fake_executor_testutil.h"
#include "log.h"

namespace brimlet {
namespace {

using apttest::Packages;
using apttest::ProblemText;
using apttest::textOf;

// Answers for the two virtual names in kVirtualNotices. Call it before the listing, which asks for
// them on its way.
void AnswerResolvers(FakeExecutor& fake) {
  fake.Answer(ResolveCmd("mail-transport-agent"), "exim4-daemon-light 4.96-15+deb12u12 (= )\n");
  fake.Answer(ResolveCmd("x-terminal-emulator"), "xterm 379-1\n");
}

// What ListAptPackages gave: the list and its joined problems.
struct Listed {
  AptPackages list;
  ProblemText err;
};

// ListAptPackages over the fake's answers, which run no command that fails.
Listed listed(FakeExecutor& fake, const std::vector<std::string>& names) {
  Expected<AptListing> got = ListAptPackages(fake, names);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // success. The check lets the test go on, hence the return of an empty list below.
  EXPECT_TRUE(got) << got.error().message;
  if (!got) return {};
  return Listed{std::move(got->packages), textOf(got->problems)};
}

struct ListCase {
  const char* what;
  std::vector<std::string> names;
  std::string output;
  std::string want;  // Serialize of the list
  ProblemText err = std::nullopt;
};

// Lists the case's names from its one answer; returns how many commands ran.
size_t runListCase(const ListCase& c) {
  FakeExecutor fake;
  std::string joined;
  for (const auto& n : c.names) joined += (joined.empty() ? "" : " ") + n;
  fake.Answer(ShowCmd(joined), c.output);
  auto [list, err] = listed(fake, c.names);
  EXPECT_EQ(err, c.err) << c.what;
  EXPECT_EQ(list.Serialize(), c.want) << c.what;
  return fake.calls.size();
}

TEST(GetAptPackagesTest, ReadsRecordParagraphs) {
  const std::string noVersion = "invalid version \"\" of package 'a' in apt-cache show output";
  // A name asked without a record is itself a problem, so rows in which a later Package line
  // replaces an earlier record ask only for the survivor. Paragraphs end at two newlines in a row:
  // a line of blanks or a carriage return between them does not cut, which is why those rows give
  // b=2 alone. In the row of odd keys, version and Versions are passed over, while Package with a
  // blank before its colon still counts, and b takes version 1.
  const ListCase cases[] = {
      {"concrete names", {"b", "a"}, "Package: b\nVersion: 2\n\nPackage: a\nVersion: 1\n", "a=1 b=2"},
      {"epoch keeps its colon", {"a"}, "Package: a\nVersion: 1:2.0-1\n", "a=1:2.0-1"},
      {"continuation line starting with Version sets the version",
       {"a"},
       "Package: a\nVersion: 1\nDescription: x\n Version: 9.late\n",
       "a=9.late"},
      {"continuation line starting with Package starts a record",
       {"other"},
       "Package: a\nVersion: 1\nDescription: x\n Package: other\n Version: 2\n",
       "other=2"},
      {"several records per paragraph, last wins",
       {"b"},
       "Package: a\nVersion: 1\n  \nPackage: b\nVersion: 2\n",
       "b=2"},
      {"CRLF lines form one paragraph", {"b"}, "Package: a\r\nVersion: 1\r\n\r\nPackage: b\r\nVersion: 2\r\n", "b=2"},
      {"three or more newlines separate like two",
       {"a", "b"},
       "Package: a\nVersion: 1\n\n\n\n\nPackage: b\nVersion: 2\n",
       "a=1 b=2"},
      {"Version before any Package is ignored", {"a"}, "Version: 0\nPackage: a\nVersion: 1\n", "a=1"},
      {"keys differing in case or length are ignored",
       {"b"},
       "Package: a\nversion: 2\nVersions: 3\nPackage : b\nVersion: 1\n",
       "b=1"},
      {"other one-letter keys and other notices are ignored",
       {"a"},
       "Package: a\nVersion: 1\nW: something\nN: Nothing about Unable to locate package x\n"
       "N: Ignoring file 'x.list.off' in directory '/etc/apt/sources.list.d/' as it has an "
       "invalid filename extension\n",
       "a=1"},
      {"an architecture, version or release names the package",
       {"a:amd64", "b=1:2", "c/stable"},
       "Package: a\nVersion: 1\n\nPackage: b\nVersion: 1:2\n\nPackage: c\nVersion: 3\n",
       "a=1 b=1:2 c=3"},
      {"byte-wise sort",
       {"b", "ab", "a", "1"},
       "Package: b\nVersion: 1\n\nPackage: ab\nVersion: 1\n\nPackage: a\nVersion: 1\n\n"
       "Package: 1\nVersion: 1\n",
       "1=1 a=1 ab=1 b=1"},
  };
  for (const auto& c : cases) runListCase(c);
}

TEST(GetAptPackagesTest, PassesEveryNameOnceInOrder) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("curl zlib1g curl"),
              "Package: curl\nVersion: 7\n\nPackage: zlib1g\nVersion: 1\n\n"
              "Package: curl\nVersion: 7\n");
  auto [list, err] = listed(fake, {"curl", "zlib1g", "curl"});
  EXPECT_EQ(fake.calls, std::vector<std::string>{ShowCmd("curl zlib1g curl")});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(list.Serialize(), "curl=7 curl=7 zlib1g=1");
}

TEST(GetAptPackagesTest, ResolvesEveryPurelyVirtualName) {
  FakeExecutor fake;
  std::string notices = kVirtualNotices;
  // Without the typo the notices paragraph gives both providers.
  for (std::string line = "N: Unable to locate package nosuchpkg\n"; notices.find(line) != std::string::npos;) {
    // Goes round until no copy is left: one remaining typo line would make the walk drop the whole
    // paragraph, providers included.
    notices.erase(notices.find(line), line.size());
  }
  fake.Answer(ShowCmd("mail-transport-agent x-terminal-emulator curl"), kCurlRecord + notices);
  AnswerResolvers(fake);
  fake.Answer(ShowCmd("exim4-daemon-light xterm"),
              "Package: exim4-daemon-light\nVersion: 4.96-15+deb12u12\n\nPackage: xterm\nVersion: 379-1\n");
  auto [list, err] = listed(fake, {"mail-transport-agent", "x-terminal-emulator", "curl"});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(list.Serialize(), "curl=7.88.1-10+deb12u15 exim4-daemon-light=4.96-15+deb12u12 xterm=379-1");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{ShowCmd("mail-transport-agent x-terminal-emulator curl"),
                                                  ResolveCmd("mail-transport-agent"), ResolveCmd("x-terminal-emulator"),
                                                  ShowCmd("exim4-daemon-light xterm")}));
}

TEST(GetAptPackagesTest, MeasuredNoticesReportTheTypoOnce) {
  FakeExecutor fake;
  const std::string names = "mail-transport-agent x-terminal-emulator nosuchpkg curl";
  fake.Answer(ShowCmd(names), std::string(kCurlRecord) + kVirtualNotices);
  AnswerResolvers(fake);
  auto [list, err] = listed(fake, {"mail-transport-agent", "x-terminal-emulator", "nosuchpkg", "curl"});
  EXPECT_EQ(err, "N: Unable to locate package nosuchpkg");
  // The failed paragraph's resolved records are dropped; curl's paragraph stands.
  EXPECT_EQ(list.Serialize(), "curl=7.88.1-10+deb12u15");
  // The listing and two resolvers. Each notice is resolved as the walk meets it, before the end of
  // the paragraph shows that its results are dropped; with no provider left, no second listing
  // follows.
  EXPECT_EQ(fake.calls.size(), 3u);
}

// Each record answers the name of its package asked with its own
// architecture, whatever its place in the answer, and otherwise the name
// of its package asked with an architecture no record has; a pin carries
// the name it answers and where it came from. A record or provider only
// installed here is marked, so that the install pins the right
// architecture and the listing can warn.
TEST(GetAptPackagesTest, RecordsCarryTheirArchAndWhereTheyComeFrom) {
  FakeExecutor fake;
  // The amd64 record of x comes first in the answer, but no name asks for x:amd64, so it answers
  // plain x. The i386 and armhf records go to their own names, and z's record for all
  // architectures answers z:amd64.
  fake.Answer(ShowCmd("x:i386 y x:armhf x vp z:amd64"),
              "Package: x\nArchitecture: amd64\nVersion: 1\n\n"
              "Package: y\nStatus: install ok installed\nVersion: 2\n\n"
              "Package: x\nVersion: 1\nArchitecture: i386\n\nPackage: x\nVersion: 0.9\nArchitecture: armhf\n\n"
              "Package: z\nVersion: 5\nArchitecture: all\n\n"
              "N: Can't select versions from package 'vp' as it is purely virtual\n");
  fake.Answer(ResolveCmd("vp"), "p 3\n");
  // The resolver said version 3 and this listing says 4: the pin expected below takes 4, and its
  // installed-only mark comes from this Status line without a Filename.
  fake.Answer(ShowCmd("p"), "Package: p\nStatus: install ok installed\nVersion: 4\n");
  Expected<AptListing> got = ListAptPackages(fake, {"x:i386", "y", "x:armhf", "x", "vp", "z:amd64"});
  ASSERT_TRUE(got) << got.error().message;
  // arch is given as Arch holds it: empty for a name asked without one, otherwise with its leading
  // colon, as in :i386.
  const auto pkg = [](std::string name, std::string version, std::string arch, bool installedOnly,
                      AptPackage::Origin origin, std::string asked) {
    AptPackage p{std::move(name), std::move(version), std::move(arch)};
    p.InstalledOnly = installedOnly;
    p.origin = origin;
    p.Asked = std::move(asked);
    return p;
  };
  const AptPackage::Origin asked = AptPackage::kAsked;
  // Sorted by name; the three x pins keep the order of the answer, so 0.9 stands after 1 and
  // versions play no part.
  EXPECT_EQ(
      got->packages.Items,
      (Packages{pkg("p", "4", "", true, AptPackage::kProvider, "vp"), pkg("x", "1", "", false, asked, "x"),
                pkg("x", "1", ":i386", false, asked, "x:i386"), pkg("x", "0.9", ":armhf", false, asked, "x:armhf"),
                pkg("y", "2", "", true, asked, "y"), pkg("z", "5", ":amd64", false, asked, "z:amd64")}));
  // Serialize leaves Arch out, so the pins for x and x:i386 look alike here; only Items tells them
  // apart.
  EXPECT_EQ(got->packages.Serialize(), "p=4 x=1 x=1 x=0.9 y=2 z=5");
  EXPECT_EQ(InstalledOnlyWarning(got->packages.Items[0]),
            "p=4: only this machine's installed package has this version; no configured archive can "
            "deliver it");
}

// Which name each record answers, whatever the order of apt's answer: the
// name asked with the record's architecture, then one with an architecture
// no record has, then the names left, in order (records without an
// Architecture line, as a fake gives them).
TEST(GetAptPackagesTest, EachRecordAnswersItsName) {
  // The closing empty line makes each record a paragraph of its own when two are joined; within
  // one paragraph the second would replace the first.
  const auto rec = [](std::string_view version, std::string_view arch) {
    std::string r = "Package: x\nVersion: " + std::string(version) + "\n";
    if (!arch.empty()) r += "Architecture: " + std::string(arch) + "\n";
    return r + "\n";
  };
  // In the row out of order, the amd64 record comes first yet does not take x:i386: the i386
  // record matches that name exactly, and amd64 is left with x. Without Architecture lines the
  // names are given out in the order asked, and with one name for two records both carry x. An
  // empty Arch shows as two blanks in the wanted text.
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::string answer;
    std::vector<std::string> want;  // each pin's Asked, Arch and Version, in the listing's order
  } cases[] = {
      {"in order", {"x:i386", "x"}, rec("1", "i386") + rec("2", "amd64"), {"x:i386 :i386 1", "x  2"}},
      {"out of order", {"x:i386", "x"}, rec("2", "amd64") + rec("1", "i386"), {"x  2", "x:i386 :i386 1"}},
      {"an architecture-independent record",
       {"x", "x:i386"},
       rec("1", "all") + rec("1", "all"),
       {"x  1", "x:i386 :i386 1"}},
      {"twice alike", {"x:i386", "x:i386"}, rec("1", "i386") + rec("1", "i386"), {"x:i386 :i386 1", "x:i386 :i386 1"}},
      {"no Architecture lines", {"x:i386", "x"}, rec("1", "") + rec("2", ""), {"x:i386 :i386 1", "x  2"}},
      {"more records than names", {"x"}, rec("1", "amd64") + rec("2", "i386"), {"x  1", "x  2"}},
  };
  for (const auto& c : cases) {
    FakeExecutor fake;
    std::string joined;
    for (const std::string& n : c.names) joined += (joined.empty() ? "" : " ") + n;
    fake.Answer(ShowCmd(joined), c.answer);
    Expected<AptListing> got = ListAptPackages(fake, c.names);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    std::vector<std::string> pins;
    for (const AptPackage& p : got->packages.Items) pins.push_back(p.Asked + " " + p.Arch + " " + p.Version);
    EXPECT_EQ(pins, c.want) << c.what;
  }
}

// ListAptPackages would give a=1 beside the problem; GetAptPackages fails instead and hands out no
// list. Name b has no record either, but the message holds only apt's own line.
TEST(GetAptPackagesTest, ProblemsMakeOneReportLine) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("a b"), "Package: a\nVersion: 1\n\nE: first\n");
  Expected<AptPackages> got = GetAptPackages(fake, {"a", "b"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().line);
  EXPECT_EQ(got.error().message,
            "Encountered error resolving some or all package names, see combined "
            "std[out,err] below.\nE: first");
}

// Repeats are dropped within a paragraph only: E: first is kept once from the first paragraph and
// once more from the last. The record a=1 falls with its paragraph's problems, while c stays
// though it was not asked for.
TEST(GetAptPackagesTest, JoinsProblemsOfParagraphsWithNewline) {
  FakeExecutor fake;
  fake.Answer(ShowCmd("a b"),
              "Package: a\nVersion: 1\nE: first\nE: first\n\nE: second\nN: Unable to locate package b\n\n"
              "Package: c\nVersion: 1\n\nE: first\n");
  auto [list, err] = listed(fake, {"a", "b"});
  EXPECT_EQ(err, "E: first\nE: second\nN: Unable to locate package b\nE: first");
  EXPECT_EQ(list.Serialize(), "c=1");
}

// Everything lands in one paragraph, where each problem is tested against all those before it.
// Comparing one by one would take about five billion comparisons for the first copies alone:
// 100000 lines, each against 50000 earlier ones on average.
TEST(GetAptPackagesTest, ManyDistinctProblemsStayLinear) {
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
  // Started after the input is built, so only the listing is timed.
  const auto start = std::chrono::steady_clock::now();
  auto [list, err] = listed(fake, {"a"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, want);
  EXPECT_TRUE(list.Items.empty());
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// apt's notices for a version or release it lacks fail the run; other
// notices in the same paragraph do not.
TEST(GetAptPackagesTest, NotFoundNoticesAndUnaccountedNamesAreProblems) {
  // In the first row the notices stand in a paragraph of their own, so jq keeps its pin. A name
  // without a record belongs to no paragraph: its message comes once even for curl asked twice,
  // and the records that were read stay in the list.
  const ListCase cases[] = {
      {"a version apt lacks",
       {"jq", "curl=1.0"},
       "Package: jq\nVersion: 1.6\n\nN: Ignoring file 'x.off' in directory '/etc/apt/sources.list.d/' as "
       "it has an invalid filename extension\nN: Version '1.0' for 'curl' was not found\n"
       "N: Version '1.0' for 'curl' was not found\n",
       "jq=1.6",
       "N: Version '1.0' for 'curl' was not found"},
      {"a release apt lacks",
       {"curl/nosuch"},
       "N: Release 'nosuch' for 'curl' was not found\nN: No packages found\n",
       "",
       "N: Release 'nosuch' for 'curl' was not found"},
      {"a name apt passes over, named once",
       {"jq", "curl", "curl"},
       "Package: jq\nVersion: 1.6\n",
       "jq=1.6",
       "apt-cache gave no record for package 'curl'"},
      {"a record of another package does not count",
       {"curl:amd64"},
       "Package: curl-dev\nVersion: 1\n",
       "curl-dev=1",
       "apt-cache gave no record for package 'curl:amd64'"},
  };
  for (const auto& c : cases) EXPECT_EQ(runListCase(c), 1u) << c.what;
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
  // Resolved under the name in apt's notice, vq:i386, not the vq that was asked.
  fake.Answer(ResolveCmd("vq:i386"), "liby:i386 2.0 (= )\n");
  fake.Answer(ShowCmd("libx-dev liby:i386"),
              "Package: libx-dev\nVersion: 1.0-1+deb12u15\n\nPackage: liby\nVersion: 2.1\n");
  auto [list, err] = listed(fake, {"vp", "vq", "curl", "vp"});
  EXPECT_EQ(err, std::nullopt);
  // The listing's u15 replaces the resolver's u5, and 2.1 its 2.0. The record is named plain liby,
  // but the pin keeps the provider's liby:i386. vp asked twice gives two pins of libx-dev.
  EXPECT_EQ(list.Serialize(), "curl=7 libx-dev=1.0-1+deb12u15 libx-dev=1.0-1+deb12u15 liby:i386=2.1");
  EXPECT_EQ(fake.calls.back(), ShowCmd("libx-dev liby:i386"));
  // One listing, three resolver runs, since the second vp notice is resolved again, and one
  // providers' listing that names libx-dev once.
  EXPECT_EQ(fake.calls.size(), 5u);
}

// Serialize neither checks nor quotes: an empty name and version give a bare = and blanks go
// through as they are. Names and versions are checked earlier, when the answer is read.
TEST(SerializeTest, Table) {
  EXPECT_EQ(AptPackages{}.Serialize(), "");
  EXPECT_EQ((AptPackages{{{"a", "1:2"}}}).Serialize(), "a=1:2");
  EXPECT_EQ((AptPackages{{{"", ""}, {"b c", "x y"}}}).Serialize(), "= b c=x y");
}

TEST(GetAptPackagesDeathTest, FailedListingEndsTheProgram) {
  FakeExecutor fake;
  // The last argument is the command's exit status, which comes back in the message expected
  // below.
  fake.Answer(ShowCmd("nosuch"), "E: No packages found\n", 100);
  Expected<AptPackages> got = GetAptPackages(fake, {"nosuch"});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().line);  // the record's error text, as it is
  // Fatal ends the process, so EXPECT_EXIT runs it in a child and matches its stderr. The text is
  // a regular expression, hence the escaped brackets.
  EXPECT_EXIT(Fatal(got.error()), testing::ExitedWithCode(1),
              "Exited with status code 100; see combined std\\[out,err\\] below:\nE: No packages found");
}

}  // namespace
}  // namespace brimlet
