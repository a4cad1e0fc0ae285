// The normalised package list: apt-cache show's answer read into records,
// purely virtual names resolved to their providers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executor.h"
#include "package.h"

namespace brimlet {

// What the listing gave: the list, sorted by name, and the problems found
// in apt's answers, which leave the list incomplete.
struct AptListing {
  AptPackages packages;
  AptProblems problems;
};

// Runs apt-cache once for all names and reads its answer; when purely
// virtual names were resolved, runs it once more for the providers, whose
// versions are then the ones apt would install. Each record of a name given
// with ":ARCH" carries it. Problems are problem lines in apt's output,
// records that are not a package name and a version, and names that apt's
// answer does not account for. A command that could not run or failed is
// the failure.
Expected<AptListing> ListAptPackages(Executor& executor, const std::vector<std::string>& names);
// The first command ListAptPackages runs for names: apt-cache show of them.
Command ShowCommand(const std::vector<std::string>& names);

// ListAptPackages as main reports it: the list, or the failure, where
// problems make one report line that shows them. Warns of each pin whose
// version only this machine's installed package has.
Expected<AptPackages> GetAptPackages(Executor& executor, const std::vector<std::string>& names);

// The warning for such a pin.
std::string InstalledOnlyWarning(const AptPackage& pin);

}  // namespace brimlet
