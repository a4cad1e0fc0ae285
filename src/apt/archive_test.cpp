/*
 * Pins the functions of archive.h to literal inputs and exact expected values, so a change in the
 * wording, option order or spacing of the generated apt texts fails here. The tests go from the
 * flags and mirror variables to the sources built from them, then to the machine's own sources and
 * apt answer, and last to the private root's configuration, installed set and key. Time is passed
 * in as kNow and the environment as a lookup function, so neither the clock nor the real
 * environment can change a result. Larger tests loop over a table of cases and print the case's
 * input or label on failure, where the compared text does not show it already.
 */
#include "archive.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brimlet {
namespace {

// 2024-09-26 12:00:00 UTC.
constexpr std::time_t kNow = 1727352000;

// Names and numbers are matched as exact text: "Bookworm" fails on its case, and "24.4" is not
// taken for 24.04. Both "unstable" and "sid" must come back with the code name sid, so that code
// using the result has one spelling to handle. A real release that the table leaves out, such as
// buster, gives none just as nonsense does.
TEST(Archive, ReleaseByNameOrNumber) {
  struct Case {
    std::string name;
    std::optional<Release> want;
  };
  const Case cases[] = {
      {"bookworm", Release{Distribution::kDebian, "bookworm"}},
      {"12", Release{Distribution::kDebian, "bookworm"}},
      {"11", Release{Distribution::kDebian, "bullseye"}},
      {"trixie", Release{Distribution::kDebian, "trixie"}},
      {"14", Release{Distribution::kDebian, "forky"}},
      {"unstable", Release{Distribution::kDebian, "sid"}},
      {"sid", Release{Distribution::kDebian, "sid"}},
      {"22.04", Release{Distribution::kUbuntu, "jammy"}},
      {"noble", Release{Distribution::kUbuntu, "noble"}},
      {"25.10", Release{Distribution::kUbuntu, "questing"}},
      {"Bookworm", std::nullopt},
      {"24.4", std::nullopt},
      {"buster", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindRelease(c.name), c.want) << c.name;
}

// The answer depends on the distribution: mips64el belongs to Debian's set and not to Ubuntu's.
// Names are Debian's own, so the kernel's x86_64 is refused in favour of amd64. "all" is refused
// too, since it marks packages that fit every machine and is no machine's architecture.
TEST(Archive, Architectures) {
  EXPECT_TRUE(IsArchitecture(Distribution::kDebian, "mips64el"));
  EXPECT_TRUE(IsArchitecture(Distribution::kDebian, "loong64"));
  EXPECT_FALSE(IsArchitecture(Distribution::kUbuntu, "mips64el"));
  EXPECT_TRUE(IsArchitecture(Distribution::kUbuntu, "riscv64"));
  EXPECT_FALSE(IsArchitecture(Distribution::kDebian, "x86_64"));
  EXPECT_FALSE(IsArchitecture(Distribution::kDebian, "all"));
}

TEST(Archive, Stamps) {
  struct Case {
    std::string stamp;
    bool valid;
  };
  // Most refused rows break one rule of the calendar or the form. 2024 has a February 29, 2023 has
  // not, and 1900 has not either, being divisible by 100 but not by 400. Hour 24, minute 60 and
  // second 60 are each one past the range, so a leap second is refused as well. The limit at now
  // is inclusive.
  const Case cases[] = {
      {"20240926T000000Z", true},
      {"20240926T120000Z", true},   // the very second of now
      {"20240926T120001Z", false},  // one second ahead
      {"20240229T235959Z", true},
      {"20230229T000000Z", false},  // no leap day in 2023
      {"19000229T000000Z", false},
      {"20241301T000000Z", false},
      {"20240100T000000Z", false},
      {"20240101T240000Z", false},
      {"20240101T006000Z", false},
      {"20240101T000060Z", false},
      {"20240101T000000", false},
      {"20240101t000000Z", false},
      {"2024-01-01T00:00:00Z", false},
      {"2024010AT000000Z", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStamp(c.stamp, kNow), c.valid) << c.stamp;
  // The formatted now is the same text that the table above accepts at kNow, which is what lets
  // "now" become an ordinary stamp. Time zero shows that months, days and hours are padded with
  // zeros and that the text is in UTC.
  EXPECT_EQ(FormatStamp(kNow), "20240926T120000Z");
  EXPECT_EQ(FormatStamp(0), "19700101T000000Z");
}

TEST(Archive, RequestFromFlags) {
  // The result has two layers: the outer one tells failure from success, the inner one tells
  // whether any flag was given. No flags is therefore a success that holds nothing, and a caller
  // has to test both layers before using a request.
  Expected<std::optional<ArchiveRequest>> none = ReadArchiveRequest("", {}, "", kNow);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The number becomes the code name jammy, the architectures keep the order given because the
  // first is the native one, and "now" is fixed to kNow's stamp with stampIsNow set. The
  // comparison covers machineLists as well, which the expected value leaves at false.
  Expected<std::optional<ArchiveRequest>> all = ReadArchiveRequest("22.04", {"arm64", "amd64"}, "now", kNow);
  ASSERT_TRUE(all.has_value() && all->has_value());
  EXPECT_EQ(**all,
            (ArchiveRequest{Release{Distribution::kUbuntu, "jammy"}, {"arm64", "amd64"}, "20240926T120000Z", true}));

  // A snapshot alone is a full request: the release stays empty, meaning the machine's own sources
  // at that time. The same stamp form typed out leaves stampIsNow false.
  Expected<std::optional<ArchiveRequest>> stamp = ReadArchiveRequest("", {}, "20240101T000000Z", kNow);
  ASSERT_TRUE(stamp.has_value() && stamp->has_value());
  EXPECT_EQ(**stamp, (ArchiveRequest{std::nullopt, {}, "20240101T000000Z", false}));
}

TEST(Archive, RequestRefusedNamesTheAcceptedForms) {
  struct Case {
    std::string release;
    std::vector<std::string> archs;
    std::string snapshot, message;
  };
  // The list of accepted architectures depends on the release. Without one it is Debian's list,
  // which contains all of Ubuntu's; with noble it shrinks to Ubuntu's and the message names the
  // release. An empty element, as a trailing comma in -arch would leave, is refused as an unknown
  // architecture, and a repeated one has its own message. The stamp one second after kNow gets the
  // same message as a word that is no time at all.
  const Case cases[] = {
      {"buster",
       {},
       "",
       "-release: unknown release \"buster\"; give a code name or number: bullseye (11), bookworm (12), "
       "trixie (13), forky (14), sid (unstable), focal (20.04), jammy (22.04), noble (24.04), plucky (25.04), "
       "questing (25.10), resolute (26.04)"},
      {"",
       {"x86_64"},
       "",
       "-arch: unknown architecture \"x86_64\"; give ARCH[,ARCH...] of amd64, arm64, armel, armhf, i386, "
       "loong64, mips64el, ppc64el, riscv64, s390x"},
      {"noble",
       {"amd64", "mips64el"},
       "",
       "-arch: unknown architecture \"mips64el\" for noble; give ARCH[,ARCH...] of amd64, arm64, armhf, i386, "
       "ppc64el, riscv64, s390x"},
      {"",
       {"amd64", ""},
       "",
       "-arch: unknown architecture \"\"; give ARCH[,ARCH...] of amd64, arm64, armel, armhf, "
       "i386, loong64, mips64el, ppc64el, riscv64, s390x"},
      {"", {"i386", "i386"}, "", "-arch: architecture \"i386\" is given twice"},
      {"",
       {},
       "20240926T120001Z",
       "-snapshot: \"20240926T120001Z\" is no time of the archive; give YYYYMMDDTHHMMSSZ, a UTC time not in the "
       "future such as 20240926T000000Z, or now"},
      {"",
       {},
       "yesterday",
       "-snapshot: \"yesterday\" is no time of the archive; give YYYYMMDDTHHMMSSZ, a UTC time not in the future "
       "such as 20240926T000000Z, or now"},
  };
  for (const Case& c : cases) {
    Expected<std::optional<ArchiveRequest>> read = ReadArchiveRequest(c.release, c.archs, c.snapshot, kNow);
    // Stops the test here if a bad value was accepted, because error() below has meaning only for
    // a failed result.
    ASSERT_FALSE(read.has_value()) << c.release << c.snapshot;
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_TRUE(read.error().line);
  }
}

TEST(Archive, BasesFromVariables) {
  struct Case {
    std::string value;
    std::optional<ArchiveBase> want;
  };
  // Spaces inside the brackets are reduced to single ones between options, and the URI may follow
  // the bracket directly. The URI itself is kept as written, trailing slash included. An unclosed
  // bracket, a path without a scheme and a URI with a space are refused; a space would split the
  // URI into two fields of a one-line source.
  const Case cases[] = {
      {"file:///srv/mirror/debian", ArchiveBase{"", "file:///srv/mirror/debian"}},
      {"[trusted=yes] file:/srv/m", ArchiveBase{"trusted=yes", "file:/srv/m"}},
      {"[ trusted=yes  arch=amd64 ]http://m.example/debian/",
       ArchiveBase{"trusted=yes arch=amd64", "http://m.example/debian/"}},
      {"[trusted=yes file:/srv/m", std::nullopt},
      {"/srv/mirror", std::nullopt},
      {"file:/srv/a b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadArchiveBase(c.value), c.want) << c.value;

  // Static so that the lambda below can use it without a capture: only a lambda that captures
  // nothing converts to the plain function pointer that Lookup is.
  static std::map<std::string, std::string> env;
  env = {{"BRIMLET_UBUNTU_PORTS_MIRROR", "[trusted=yes] file:/p"}, {"BRIMLET_DEBIAN_MIRROR", ""}};
  // Behaves as getenv does: null for a name that is absent, and an empty string for one that is
  // set to nothing. The pointer belongs to the map's string, so it is good only until env is
  // assigned again.
  const auto lookup = [](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  Expected<ArchiveBases> bases = ReadArchiveBases(lookup);
  ASSERT_TRUE(bases.has_value());
  EXPECT_EQ(bases->ubuntuPorts, (ArchiveBase{"trusted=yes", "file:/p"}));
  // ReadArchiveBase gives none for an empty value, yet an empty variable must not fail the whole
  // read. ReadArchiveBases therefore has to treat it as not set and keep the official base.
  EXPECT_EQ(bases->debian, (ArchiveBase{"", "http://deb.debian.org/debian"}));  // empty: not set

  env = {{"BRIMLET_DEBIAN_SNAPSHOT", "snapshot.debian.org"}};
  // A host name without a scheme is refused rather than completed, and the message names the
  // variable, since several of them are read in one call.
  Expected<ArchiveBases> bad = ReadArchiveBases(lookup);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "BRIMLET_DEBIAN_SNAPSHOT: \"snapshot.debian.org\" is not a URI, optionally preceded by [OPTIONS]");
}

TEST(Archive, ReleaseSourcesText) {
  const ArchiveBases official;
  // Replaces only the main Debian archive and the snapshot base. The security base stays official,
  // so a live release mixes trusted and signed sources.
  ArchiveBases mirrored;
  mirrored.debian = {"trusted=yes", "file:/m/debian/"};
  mirrored.debianSnapshot = {"trusted=yes", "file:/m/snap"};
  const std::string kr = "/k.gpg";
  struct Case {
    Release release;
    std::vector<std::string> archs;
    std::string stamp;
    // The cases point at the two sets of bases instead of copying them, so a change to mirrored
    // would show in its cases. That is why mirrored is altered further down only after the loop
    // has run.
    const ArchiveBases* bases;
    std::string want;
  };
  const Release bookworm{Distribution::kDebian, "bookworm"};
  const Release noble{Distribution::kUbuntu, "noble"};
  // Options come in a fixed order: signed-by or the base's own, then arch, then check-valid-until.
  // A live URI loses its trailing slash (file:/m/debian/ becomes file:/m/debian), while a snapshot
  // URI ends in one after the stamp. With a stamp, Debian's security suite also comes from
  // debianSnapshot, so it takes that base's options even though the live security base has none.
  // Noble for arm64 alone needs no arch option; amd64, arm64 and i386 split into arch=amd64,i386
  // and arch=arm64, three suites each.
  const Case cases[] = {
      {bookworm,
       {"amd64"},
       "",
       &official,
       "deb [signed-by=/k.gpg] http://deb.debian.org/debian bookworm main\n"
       "deb [signed-by=/k.gpg] http://deb.debian.org/debian bookworm-updates main\n"
       "deb [signed-by=/k.gpg] http://deb.debian.org/debian-security bookworm-security main\n"},
      {Release{Distribution::kDebian, "sid"},
       {"amd64"},
       "20240101T000000Z",
       &official,
       "deb [signed-by=/k.gpg check-valid-until=no] https://snapshot.debian.org/archive/debian/20240101T000000Z/ "
       "sid main\n"},
      {bookworm,
       {"amd64"},
       "",
       &mirrored,
       "deb [trusted=yes] file:/m/debian bookworm main\n"
       "deb [trusted=yes] file:/m/debian bookworm-updates main\n"
       "deb [signed-by=/k.gpg] http://deb.debian.org/debian-security bookworm-security main\n"},
      {bookworm,
       {"amd64"},
       "20240101T000000Z",
       &mirrored,
       "deb [trusted=yes check-valid-until=no] file:/m/snap/debian/20240101T000000Z/ bookworm main\n"
       "deb [trusted=yes check-valid-until=no] file:/m/snap/debian/20240101T000000Z/ bookworm-updates main\n"
       "deb [trusted=yes check-valid-until=no] file:/m/snap/debian-security/20240101T000000Z/ bookworm-security "
       "main\n"},
      {noble,
       {"arm64"},
       "",
       &official,
       "deb [signed-by=/k.gpg] http://ports.ubuntu.com/ubuntu-ports noble main\n"
       "deb [signed-by=/k.gpg] http://ports.ubuntu.com/ubuntu-ports noble-updates main\n"
       "deb [signed-by=/k.gpg] http://ports.ubuntu.com/ubuntu-ports noble-security main\n"},
      {noble,
       {"amd64", "arm64", "i386"},
       "20250101T000000Z",
       &official,
       "deb [signed-by=/k.gpg arch=amd64,i386 check-valid-until=no] https://snapshot.ubuntu.com/ubuntu/"
       "20250101T000000Z/ noble main\n"
       "deb [signed-by=/k.gpg arch=amd64,i386 check-valid-until=no] https://snapshot.ubuntu.com/ubuntu/"
       "20250101T000000Z/ noble-updates main\n"
       "deb [signed-by=/k.gpg arch=amd64,i386 check-valid-until=no] https://snapshot.ubuntu.com/ubuntu/"
       "20250101T000000Z/ noble-security main\n"
       "deb [signed-by=/k.gpg arch=arm64 check-valid-until=no] https://snapshot.ubuntu.com/ubuntu-ports/"
       "20250101T000000Z/ noble main\n"
       "deb [signed-by=/k.gpg arch=arm64 check-valid-until=no] https://snapshot.ubuntu.com/ubuntu-ports/"
       "20250101T000000Z/ noble-updates main\n"
       "deb [signed-by=/k.gpg arch=arm64 check-valid-until=no] https://snapshot.ubuntu.com/ubuntu-ports/"
       "20250101T000000Z/ noble-security main\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseSources(c.release, c.archs, c.stamp, *c.bases, kr), c.want);
  // One base without options is enough to need the keyring. Once the security base below has
  // options too, no source is signed by it and the answer turns false.
  EXPECT_TRUE(NeedsKeyring(bookworm, {"amd64"}, mirrored));  // the security base keeps its signature
  mirrored.debianSecurity = {"trusted=yes", "file:/m/sec"};
  EXPECT_FALSE(NeedsKeyring(bookworm, {"amd64"}, mirrored));
}

TEST(Archive, MachineSourcesToTheSnapshot) {
  ArchiveBases bases;
  // With this base set, a machine source at file:/srv/debian counts as the Debian archive,
  // trailing slash or not. Its snapshot still comes from debianSnapshot, which is left official
  // here.
  bases.debian = {"", "file:/srv/debian"};
  bases.ubuntuSnapshot = {"trusted=yes", "file:/srv/usnap"};
  const std::string stamp = "20240101T000000Z";
  // The one-line file covers a source without options, one whose check-valid-until=yes must be
  // replaced and not doubled, a trailing comment, a source already at an older snapshot, and a
  // last line without a newline. A debian.org host is not enough by itself: debian-ports is kept
  // as it is. In the second file, the key's " ." line must not be taken for the blank line that
  // ends a stanza.
  const std::vector<SourcesFile> files = {
      {"sources.list",
       "# the machine's\n"
       "deb http://deb.debian.org/debian bookworm main contrib\n"
       "deb-src [arch=amd64 check-valid-until=yes] http://security.debian.org/debian-security bookworm-security main\n"
       "deb [trusted=yes] file:/srv/debian/ bookworm main # a mirror's variable\n"
       "deb https://snapshot.debian.org/archive/debian/20230101T000000Z/ bookworm main\n"
       "deb http://ftp.de.debian.org/debian-ports sid main\n"
       "deb [signed-by=/n.gpg] https://deb.nodesource.com/node_20.x nodistro main"},
      {"ubuntu.sources",
       "Types: deb\n"
       "URIs: http://archive.ubuntu.com/ubuntu/\n"
       "Suites: noble noble-updates\n"
       "Components: main\n"
       "Check-Valid-Until: yes\n"
       "Signed-By:\n"
       " -----BEGIN PGP PUBLIC KEY BLOCK-----\n"
       " .\n"
       " -----END PGP PUBLIC KEY BLOCK-----\n"
       "\n"
       "# a third party\n"
       "Types: deb\n"
       "URIs: https://download.docker.com/linux/ubuntu\n"
       "Suites: noble\n"},
  };
  const SnapshotSources moved = SnapshotMachineSources(files, stamp, bases);
  // Guards the indexing below: with fewer files, files[1] would be read out of bounds.
  ASSERT_EQ(moved.files.size(), 2u);
  EXPECT_EQ(moved.files[0].text,
            "# the machine's\n"
            "deb [check-valid-until=no] https://snapshot.debian.org/archive/debian/20240101T000000Z/ bookworm main "
            "contrib\n"
            "deb-src [arch=amd64 check-valid-until=no] https://snapshot.debian.org/archive/debian-security/"
            "20240101T000000Z/ bookworm-security main\n"
            "deb [trusted=yes check-valid-until=no] https://snapshot.debian.org/archive/debian/20240101T000000Z/ "
            "bookworm main # a mirror's variable\n"
            "deb [check-valid-until=no] https://snapshot.debian.org/archive/debian/20240101T000000Z/ bookworm main\n"
            "deb http://ftp.de.debian.org/debian-ports sid main\n"
            "deb [signed-by=/n.gpg] https://deb.nodesource.com/node_20.x nodistro main");
  // The old Check-Valid-Until is removed and the new one added at the stanza's end, after the
  // whole key block, so the field appears once and the key's continuation lines stay together. The
  // base's trusted=yes option is turned into the field "Trusted: yes", the form this format takes.
  // The second stanza, its comment included, is unchanged.
  EXPECT_EQ(moved.files[1].text,
            "Types: deb\n"
            "URIs: file:/srv/usnap/ubuntu/20240101T000000Z/\n"
            "Suites: noble noble-updates\n"
            "Components: main\n"
            "Signed-By:\n"
            " -----BEGIN PGP PUBLIC KEY BLOCK-----\n"
            " .\n"
            " -----END PGP PUBLIC KEY BLOCK-----\n"
            "Trusted: yes\n"
            "Check-Valid-Until: no\n"
            "\n"
            "# a third party\n"
            "Types: deb\n"
            "URIs: https://download.docker.com/linux/ubuntu\n"
            "Suites: noble\n");
  // One warning for each kept source, in the order of the files and of the sources within them.
  EXPECT_EQ(moved.warnings,
            (std::vector<std::string>{
                "-snapshot: http://ftp.de.debian.org/debian-ports is no Debian or Ubuntu archive and is kept as it "
                "is: its versions are today's",
                "-snapshot: https://deb.nodesource.com/node_20.x is no Debian or Ubuntu archive and is kept as it "
                "is: its versions are today's",
                "-snapshot: https://download.docker.com/linux/ubuntu is no Debian or Ubuntu archive and is kept as "
                "it is: its versions are today's"}));
}

TEST(Archive, WhichSourcesAreArchives) {
  const ArchiveBases bases;
  struct Case {
    std::string uri;
    bool known;
  };
  // The decision rests on host and path. The scheme, user name, port and a country prefix do not
  // matter, but debian.org has to end the host name, so debian.org.evil is no match. A snapshot
  // host counts only with an archive name in the path: /ubuntu/x is known, a bare host or
  // /archive/ is not. The brackets of the cdrom URI are part of the URI, not source options.
  const Case cases[] = {
      {"http://deb.debian.org/debian/", true},
      {"https://user@ftp.de.debian.org:8080/debian", true},
      {"http://security.debian.org", true},
      {"http://snapshot.debian.org/archive/debian-security/x", true},
      {"https://snapshot.ubuntu.com/ubuntu/x", true},
      {"http://de.archive.ubuntu.com/ubuntu", true},
      {"https://snapshot.ubuntu.com", false},
      {"http://snapshot.debian.org/archive/", false},
      {"http://snapshot.debian.org", false},
      {"http://deb.debian.org/debian-ports", false},
      {"http://evil.org/debian", false},
      {"http://debian.org.evil/debian", false},
      {"file:/srv/debian", false},
      {"cdrom:[Debian]/", false},
  };
  for (const Case& c : cases) {
    // Only the warnings are looked at, so the stamp can be any text. A source that is not
    // recognised is named there, which makes an empty list the sign that it was.
    const SnapshotSources moved = SnapshotMachineSources({{"sources.list", "deb " + c.uri + " s main\n"}}, "X", bases);
    EXPECT_EQ(moved.warnings.empty(), c.known) << c.uri;
  }
}

TEST(Archive, MachineAptAnswer) {
  // Paths are joined from the outermost directory inwards, with a slash added where one is
  // missing: / and etc/apt and sources.list give /etc/apt/sources.list. A value that is itself
  // absolute, like /srv/parts, replaces everything before it. In the second answer there is no
  // Dir::State::lists, which leaves lists empty and is no failure.
  EXPECT_EQ(ReadMachineApt("APT::Architecture amd64\nAPT::Architectures:: amd64\nAPT::Architectures:: i386\n"
                           "Dir /\nDir::State var/lib/apt\nDir::State::lists lists/\nDir::Etc etc/apt\n"
                           "Dir::Etc::sourcelist sources.list\nDir::Etc::sourceparts /srv/parts\n"),
            (MachineApt{{"amd64", "i386"}, "/etc/apt/sources.list", "/srv/parts", "/var/lib/apt/lists/"}));
  // The native architecture comes first, once.
  EXPECT_EQ(ReadMachineApt("APT::Architecture arm64\nAPT::Architectures:: armhf\nAPT::Architectures:: arm64\n"
                           "Dir /tmp/r/\nDir::Etc etc/\nDir::Etc::sourcelist s.list\nDir::Etc::sourceparts p\n"),
            (MachineApt{{"arm64", "armhf"}, "/tmp/r/etc/s.list", "/tmp/r/etc/p", ""}));
  // Text without the expected settings gives none, so an error printed by apt is not taken for a
  // machine with empty paths.
  EXPECT_EQ(ReadMachineApt("E: Syntax error\n"), std::nullopt);
}

TEST(Archive, RootConfiguration) {
  // Directories get a closing slash even where the argument had none: /c/lists becomes /c/lists/.
  // Relative values such as etc/ and state/ fall below Dir, hence inside the root, while the
  // trusted keyring paths name the machine's /etc/apt. The first architecture is repeated as
  // APT::Architecture, the native one. The last line is there because sandbox_as_caller is true.
  EXPECT_EQ(RootAptConfig("/tmp/r", "/c/lists", {"amd64", "i386"}, true),
            "Dir \"/tmp/r/\";\n"
            "Dir::Etc \"etc/\";\n"
            "Dir::Etc::sourcelist \"/tmp/r/sources.list\";\n"
            "Dir::Etc::sourceparts \"/tmp/r/sources.list.d/\";\n"
            "Dir::Etc::trusted \"/etc/apt/trusted.gpg\";\n"
            "Dir::Etc::trustedparts \"/etc/apt/trusted.gpg.d/\";\n"
            "Dir::State \"state/\";\n"
            "Dir::State::lists \"/c/lists/\";\n"
            "Dir::State::status \"/tmp/r/status\";\n"
            "Dir::Cache \"cache/\";\n"
            "Dir::Cache::archives \"archives/\";\n"
            "Dir::Cache::pkgcache \"pkgcache.bin\";\n"
            "Dir::Cache::srcpkgcache \"srcpkgcache.bin\";\n"
            "Dir::Log \"log/\";\n"
            "Dir::Log::Planner \"\";\n"
            "APT::Architecture \"amd64\";\n"
            "APT::Architectures { \"amd64\"; \"i386\"; };\n"
            "APT::Sandbox::User \"root\";\n");
  // A double quote would end the quoted value early, so such a path gives none. An empty
  // architecture list does too, as there would be no native one to write.
  EXPECT_EQ(RootAptConfig("/tmp/a\"b", "/c", {"amd64"}, false), std::nullopt);
  EXPECT_EQ(RootAptConfig("/tmp/r", "/c", {}, false), std::nullopt);
}

TEST(Archive, MinimalInstalledSet) {
  // Two records of libc6 differ only by architecture, and the i386 one must go although it is
  // required. tzdata stays because "all" fits the native system, and curl is left out as optional.
  // The last record has CRLF line ends and no blank line after it, and still has to be read whole.
  const std::string packages =
      "Package: base-files\nVersion: 12.4\nArchitecture: amd64\nEssential: yes\nPriority: required\n"
      "Filename: pool/b.deb\nSize: 10\nSHA256: ab\nDescription: base\n more\n\n"
      "Package: libc6\nVersion: 2.36-9\nArchitecture: i386\nPriority: required\nFilename: pool/l.deb\n\n"
      "Package: libc6\nVersion: 2.36-9\nArchitecture: amd64\nPriority: required\nMulti-Arch: same\n"
      "Filename: pool/l.deb\n\n"
      "Package: tzdata\nVersion: 2024a\nArchitecture: all\nPriority: required\n\n"
      "Package: curl\nVersion: 7.88\nArchitecture: amd64\nPriority: optional\n\n"
      "Package: bash\r\nVersion: 5.2\r\nArchitecture: amd64\r\nEssential: yes\r\n";
  // Status goes directly after Package, and Filename, Size and SHA256 are gone. The indented line
  // " more" stays, since it continues the Description above it. The carriage returns of the bash
  // record do not reach the output.
  EXPECT_EQ(MinimalStatus(packages, "amd64"),
            "Package: base-files\nStatus: install ok installed\nVersion: 12.4\nArchitecture: amd64\n"
            "Essential: yes\nPriority: required\nDescription: base\n more\n\n"
            "Package: libc6\nStatus: install ok installed\nVersion: 2.36-9\nArchitecture: amd64\n"
            "Priority: required\nMulti-Arch: same\n\n"
            "Package: tzdata\nStatus: install ok installed\nVersion: 2024a\nArchitecture: all\nPriority: required\n\n"
            "Package: bash\nStatus: install ok installed\nVersion: 5.2\nArchitecture: amd64\nEssential: yes\n\n");
  EXPECT_EQ(MinimalStatus("", "amd64"), "");
}

// What the essential and required packages depend on joins them, as on a
// release's minimal system; otherwise apt-get finds the set broken.
TEST(Archive, MinimalInstalledSetHoldsWhatItDependsOn) {
  // Each non-empty extra must end in a newline. The one added here then makes the blank line that
  // ends the record; without it the next record would run into this one.
  const auto rec = [](const std::string& name, const std::string& extra) {
    return "Package: " + name + "\nVersion: 1\nArchitecture: amd64\n" + extra + "\n";
  };
  // Expected names are in the order of the records, not the order in which dependencies were
  // found. In the usrmerge case the first alternative is available, but usr-is-merged is already
  // in the set as a required package, though its record comes later. So every essential and
  // required record has to be collected before any dependency is resolved. In the last case a
  // dependency that nothing satisfies is passed over, and the package that asked for it stays.
  const struct {
    const char* what;
    std::string packages;
    std::vector<std::string> want;  // the names the set holds, in the records' order
  } cases[] = {
      {"a dependency and its own, with versions and qualifiers",
       rec("bash", "Essential: yes\nPre-Depends: libc6 (>= 2.36), libtinfo6:any\n") +
           rec("libc6", "Depends: libgcc-s1\n") + rec("libgcc-s1", "") + rec("libtinfo6", "") + rec("curl", ""),
       {"bash", "libc6", "libgcc-s1", "libtinfo6"}},
      {"the first alternative the archive has",
       rec("login", "Priority: required\nDepends: nosuch | libpam0g | libother\n") + rec("libother", "") +
           rec("libpam0g", ""),
       {"login", "libpam0g"}},
      {"an alternative the set already has",
       rec("init", "Priority: required\nDepends: usrmerge | usr-is-merged\n") +
           rec("usr-is-merged", "Priority: required\n") + rec("usrmerge", ""),
       {"init", "usr-is-merged"}},
      {"a virtual name through what provides it",
       rec("base", "Essential: yes\nDepends: awk\n") + rec("mawk", "Provides: awk\n"),
       {"base", "mawk"}},
      {"a name no record has", rec("tar", "Essential: yes\nDepends: ghost\n"), {"tar"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const std::string status = MinimalStatus(c.packages, "amd64");
    // Takes each name from the text after "Package: ", nine characters long, up to the line's end.
    // For "Package: bash" at position 0 the newline is at 13, and 13 - 0 - 9 gives the four
    // characters of the name.
    for (size_t at = status.find("Package: "); at != std::string::npos; at = status.find("Package: ", at + 1))
      got.push_back(status.substr(at + 9, status.find('\n', at) - at - 9));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(Archive, RootKeys) {
  // Fixing a known 64-bit FNV-1a value keeps the key the same from one build to the next; with
  // another hash, lists kept by earlier runs would no longer be found under their key.
  EXPECT_EQ(RootKey("a"), "af63dc4c8601ec8c");  // FNV-1a of "a"
  EXPECT_NE(RootKey("Architectures: amd64\n"), RootKey("Architectures: amd64 i386\n"));
  EXPECT_EQ(RootKey("").size(), 16u);
}

}  // namespace
}  // namespace brimlet
