#include "names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brimlet {
namespace {

// CheckNames' report line, or none when every name passes.
// The refusal of names, or none, with amd64 as the architecture apt
// installs for, whatever the machine's.
std::optional<std::string> refusal(const std::vector<std::string>& names, std::string_view native = "amd64") {
  Expected<void> checked = CheckNames(names, nullptr, native);
  if (checked) return std::nullopt;
  EXPECT_TRUE(checked.error().line);
  return checked.error().message;
}

TEST(CheckNamesTest, Table) {
  const std::string rule =
      ": a name is a package name of lower-case letters, digits, '+', '-' and '.' that begins with "
      "a letter or digit, optionally followed by ':ARCH' and then by '=VERSION' or '/RELEASE'.";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"libstdc++6", std::nullopt},
      {"0ad", std::nullopt},
      {"g++-12:amd64", std::nullopt},
      {"curl=7.88.1-10+deb12u15", std::nullopt},
      {"beta=1:2.0~rc1+dfsg-1", std::nullopt},
      {"libc6:i386=2.36-9", std::nullopt},
      {"curl/bookworm-backports", std::nullopt},
      {"curl:amd64/stable_1.2", std::nullopt},
      {"-c", "Invalid package name '-c': a package name cannot begin with '-'."},
      {"*", "Invalid package name \"*\"" + rule},
      {"", "Invalid package name \"\"" + rule},
      {"Curl", "Invalid package name \"Curl\"" + rule},
      {".curl", "Invalid package name \".curl\"" + rule},
      {"curl:", "Invalid package name \"curl:\"" + rule},
      {"curl:-any", "Invalid package name \"curl:-any\"" + rule},
      {"curl=", "Invalid package name \"curl=\"" + rule},
      {"curl=~1", "Invalid package name \"curl=~1\"" + rule},
      {"curl=1_2", "Invalid package name \"curl=1_2\"" + rule},
      {"curl/", "Invalid package name \"curl/\"" + rule},
      {"curl/a/b", "Invalid package name \"curl/a/b\"" + rule},
      {"curl=1/stable", "Invalid package name \"curl=1/stable\"" + rule},
      {"curl a", "Invalid package name \"curl a\"" + rule},
      {"curl\t", "Invalid package name \"curl\\t\"" + rule},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(refusal({"alpha", name, "omega"}), want) << name;
  // The first refused name is the one reported.
  EXPECT_EQ(refusal({"ok", "A", "-b"}), "Invalid package name \"A\"" + rule);
  EXPECT_EQ(refusal({}), std::nullopt);
}

// A refused name with a leading dash ends with what the caller's hint says
// of it (the command line knows the flags); without a hint, with nothing.
TEST(CheckNamesTest, DashHintIsTheCallers) {
  const std::string dash = "': a package name cannot begin with '-'.";
  auto hint = [](std::string_view name) { return " [" + std::string(name) + "]"; };
  for (std::string name : {"--write", "-debug=false", "-", "--", "-x"}) {
    Expected<void> hinted = CheckNames({"curl", name}, +hint);
    ASSERT_FALSE(hinted) << name;
    EXPECT_EQ(hinted.error().message, "Invalid package name '" + name + dash + " [" + name + "]");
    EXPECT_EQ(refusal({"curl", name}), "Invalid package name '" + name + dash) << name;
  }
  // Only a name that begins with a dash gets it.
  Expected<void> other = CheckNames({"Curl"}, +hint);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message.find('['), std::string::npos);
}

// One package (name and ":ARCH") asked for in two ways is refused before
// anything runs; the same name twice, or the package in two architectures,
// is not.
TEST(CheckNamesTest, OnePackageOneWay) {
  const auto twice = [](const std::string& a, const std::string& b, const std::string& package) {
    return "Package names '" + a + "' and '" + b + "' ask for package '" + package +
           "' at different versions or releases: give each package once.";
  };
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"curl", "curl=7.88.1-10+deb12u14"}, twice("curl", "curl=7.88.1-10+deb12u14", "curl")},
      {{"curl=7.88.1-10+deb12u14", "curl"}, twice("curl=7.88.1-10+deb12u14", "curl", "curl")},
      {{"curl=1", "wget", "curl=2"}, twice("curl=1", "curl=2", "curl")},
      {{"curl/stable", "curl/bookworm-backports"}, twice("curl/stable", "curl/bookworm-backports", "curl")},
      {{"curl=1", "curl/stable"}, twice("curl=1", "curl/stable", "curl")},
      {{"curl/stable", "curl"}, twice("curl/stable", "curl", "curl")},
      {{"libc6:i386", "libc6:i386=2.36-9"}, twice("libc6:i386", "libc6:i386=2.36-9", "libc6:i386")},
      {{"curl", "curl"}, std::nullopt},
      {{"curl=1", "wget", "curl=1"}, std::nullopt},
      {{"curl/stable", "curl/stable"}, std::nullopt},
      {{"libc6:i386=2", "libc6:armhf=3", "libc6=4"}, std::nullopt},
      {{"curl", "curl-dev=1"}, std::nullopt},
  };
  for (const auto& [names, want] : cases) EXPECT_EQ(refusal(names), want) << ::testing::PrintToString(names);
  // A name of the wrong form is reported ahead of a package asked for twice.
  EXPECT_EQ(refusal({"curl", "curl=1", "A"}).value_or("").substr(0, 26), "Invalid package name \"A\": ");
}

// The native architecture's ":ARCH" is the package without one: apt would
// take the last of "curl curl:amd64=1.0" (on amd64) as of "curl curl=1.0".
TEST(CheckNamesTest, NativeArchitectureIsTheNameWithoutOne) {
  // The package is named as the first name gave it.
  const auto twice = [](const std::string& a, const std::string& b) {
    return "Package names '" + a + "' and '" + b + "' ask for package '" + a.substr(0, a.find_first_of("=/")) +
           "' at different versions or releases: give each package once.";
  };
  const struct {
    std::string_view native;
    std::vector<std::string> names;
    std::optional<std::string> want;
  } cases[] = {
      {"amd64", {"curl", "curl:amd64=1.0"}, twice("curl", "curl:amd64=1.0")},
      {"amd64", {"curl:amd64=1.0", "curl"}, twice("curl:amd64=1.0", "curl")},
      {"amd64", {"curl:amd64/stable", "curl=1"}, twice("curl:amd64/stable", "curl=1")},
      {"amd64", {"curl:amd64=1", "curl=1"}, std::nullopt},
      {"amd64",
       {"curl:amd64=1", "curl:amd64=2"},
       "Package names 'curl:amd64=1' and 'curl:amd64=2' ask for package 'curl:amd64' at different versions or "
       "releases: give each package once."},
      {"amd64", {"curl", "curl:amd64"}, std::nullopt},
      {"amd64", {"curl:amd64/stable", "curl/stable", "curl:i386=2"}, std::nullopt},
      // Another native architecture (-arch's first): amd64 is another package there.
      {"arm64", {"curl", "curl:arm64=1.0"}, twice("curl", "curl:arm64=1.0")},
      {"arm64", {"curl", "curl:amd64=1.0"}, std::nullopt},
      // An architecture whose name begins as the native one's is another.
      {"arm", {"curl", "curl:arm64=1.0"}, std::nullopt},
      // None known: every ":ARCH" is another package.
      {"", {"curl", "curl:amd64=1.0"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.names, c.native), c.want) << c.native << " " << ::testing::PrintToString(c.names);
}

TEST(BuiltArchitectureTest, NamesTheMachineAsDpkgDoes) {
#if defined(__x86_64__) && !defined(__ILP32__)
  EXPECT_EQ(BuiltArchitecture(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuiltArchitecture(), "arm64");
#else
  GTEST_SKIP() << "checked on amd64 and arm64";
#endif
}

TEST(PackageNameOfTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"curl", "curl"},        {"curl:amd64", "curl"},  {"curl=1:2.0", "curl"},
      {"curl/stable", "curl"}, {"curl:i386=1", "curl"}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(PackageNameOf(in), want) << in;
}

TEST(ArchOfTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"curl", ""},       {"curl:amd64", ":amd64"},    {"curl:i386=1:2.0", ":i386"},
      {"curl=1:2.0", ""}, {"curl:any/stable", ":any"}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ArchOf(in), want) << in;
}

}  // namespace
}  // namespace brimlet
