// The normalised package list and the resolution of purely virtual names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor.h"

namespace brimlet {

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

// Runs apt-cache once for all names and reads its answer; when purely
// virtual names were resolved, runs it once more for the providers, whose
// versions are then the ones apt would install. The list comes back sorted
// by name; problems found in apt's output, records that are not a package
// name and a version, and names that apt's answer does not account for come
// back as the error.
std::pair<AptPackages, Error> GetAptPackages(Executor& executor,
                                             const std::vector<std::string>& names);

// Module-private steps, declared here for the tests.

// What one trimmed paragraph gives: its own record, the providers of the
// purely virtual names it reports, those names as apt wrote them, and the
// joined problem texts.
struct ParagraphResult {
  std::optional<AptPackage> record;
  std::vector<AptPackage> providers;
  std::vector<std::string> virtualNames;
  Error err;
};
// With resolve false, purely-virtual notices are only noted, not resolved.
ParagraphResult getPackage(Executor& executor, std::string_view paragraph,
                           bool resolve = true);

// One concrete provider of a purely virtual name, or an error.
std::pair<std::optional<AptPackage>, Error> getNonVirtualPackage(Executor& executor,
                                                                 std::string_view name);

// Whether line begins with "E: ", "N: " or "W: ".
bool isErrLine(std::string_view line);

// Quotes a text for the shell: unchanged when made of safe characters only,
// otherwise in single quotation marks.
std::string shellQuote(std::string_view s);

}  // namespace brimlet
