// apt's answers, and the checks of what came of them, that the lister's
// tests and its reader's tests share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "package.h"

namespace brimlet {

// A record and the notices of the measured run: apt prints the notices all
// as one paragraph after the records.
inline constexpr char kCurlRecord[] =
    "Package: curl\n"
    "Version: 7.88.1-10+deb12u15\n"
    "Priority: optional\n"
    "Description: command line tool for transferring data with URL syntax\n"
    " curl is a command line tool for transferring data with URL syntax.\n"
    "\n";
inline constexpr char kVirtualNotices[] =
    "N: Ignoring file 'old-mirror.list.disabled' in directory '/etc/apt/sources.list.d/' as it "
    "has an invalid filename extension\n"
    "N: Can't select candidate version from package mail-transport-agent as it has no candidate\n"
    "N: Can't select candidate version from package x-terminal-emulator as it has no candidate\n"
    "N: Unable to locate package nosuchpkg\n"
    "N: Can't select versions from package 'mail-transport-agent' as it is purely virtual\n"
    "N: Can't select versions from package 'x-terminal-emulator' as it is purely virtual\n"
    "N: Unable to locate package nosuchpkg\n"
    "N: There are 2 additional records. Please use the '-a' switch to see them.\n";

namespace apttest {

using Packages = std::vector<AptPackage>;
// The joined problems a case expects, or none.
using ProblemText = std::optional<std::string>;

inline ProblemText textOf(const AptProblems& problems) {
  if (problems.Empty()) return std::nullopt;
  return problems.Joined();
}

}  // namespace apttest

}  // namespace brimlet
