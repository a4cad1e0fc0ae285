// The normalised package list and the resolution of purely virtual names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/exec/executor.h"

namespace common {

struct AptPackage {
  std::string Name;
  std::string Version;
  bool operator==(const AptPackage&) const = default;
};

struct AptPackages {
  std::vector<AptPackage> Items;
  // "name=version" items joined by single blanks.
  std::string Serialize() const;
};

using Error = std::optional<std::string>;

// Runs apt-cache once for all names and reads its answer. The list comes
// back sorted by name; problems found in apt's output come back as the error.
std::pair<AptPackages, Error> GetAptPackages(exec::Executor& executor,
                                             const std::vector<std::string>& names);

// Module-private steps, declared here for the tests.

// The records and the joined problem texts of one trimmed paragraph.
struct ParagraphResult {
  std::vector<AptPackage> pkgs;
  Error err;
};
ParagraphResult getPackage(exec::Executor& executor, std::string_view paragraph);

// One concrete provider of a purely virtual name, or an error.
std::pair<std::optional<AptPackage>, Error> getNonVirtualPackage(exec::Executor& executor,
                                                                 std::string_view name);

// Whether line begins with "E: ", "N: " or "W: ".
bool isErrLine(std::string_view line);

// Quotes a text for the shell: unchanged when made of safe characters only,
// otherwise in single quotation marks.
std::string shellQuote(std::string_view s);

}  // namespace common
