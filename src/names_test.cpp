/*
 * Checks package-name validation and the trimming of a name to its bare package part against
 * tables of inputs and exact results. A helper turns each validation result into an optional
 * message, so one table column can hold either a pass or the whole report text.
 */
#include "names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brimlet {
namespace {

// CheckNames' report line, or none when every name passes.
std::optional<std::string> refusal(const std::vector<std::string>& names) {
  Expected<void> checked = CheckNames(names);
  if (checked) return std::nullopt;
  // A non-fatal check, so the message is still returned and compared when the flag is wrong.
  EXPECT_TRUE(checked.error().line);
  return checked.error().message;
}

TEST(CheckNamesTest, Table) {
  const std::string rule =
      ": a name is a package name of lower-case letters, digits, '+', '-' and '.' that begins with "
      "a letter or digit, optionally followed by ':ARCH' and then by '=VERSION' or '/RELEASE'.";
  // Underscore passes in a release ("stable_1.2") but not in a version ("1_2"). After "=" the
  // whole rest is the version, so "1/stable" fails on its slash.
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
  // Valid neighbours on both sides show that the loop goes on past a passing name and that an
  // accepted one doesn't spoil the next.
  for (const auto& [name, want] : cases) EXPECT_EQ(refusal({"alpha", name, "beta"}), want) << name;
  // The first refused name is the one reported.
  EXPECT_EQ(refusal({"ok", "A", "-b"}), "Invalid package name \"A\"" + rule);
  EXPECT_EQ(refusal({}), std::nullopt);
}

TEST(BaseNameTest, Table) {
  // The cut is at the first of ":", "=" or "/": "curl=1:2.0" ends at index 4, before the version's
  // own colon.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"curl", "curl"}, {"curl:amd64", "curl"}, {"curl=1:2.0", "curl"},
      {"curl/stable", "curl"}, {"curl:i386=1", "curl"}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

}  // namespace
}  // namespace brimlet
