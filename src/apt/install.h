// The whole install of a list of names: every package that apt-get install
// would install or upgrade, read from apt-get's simulation, and the pins of
// the names themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executor.h"
#include "package.h"

namespace brimlet {

// Resolves the names as GetAptPackages does, then asks apt-get, by
// simulation, what installing those pins would install or upgrade. The
// line holds every pin, with the ":ARCH" its name was given with, and every
// package the simulation installs, each once, sorted by name; packages are
// named as apt-get names them (":ARCH" in the name); each pin keeps its
// origin, and the rest are dependencies. Warns of the packages the install would
// remove. apt-get's failed run is the failure, with its output; so are
// "E: " lines of a run that succeeded, and "Inst" lines that cannot be read.
Expected<AptPackages> GetInstallList(Executor& executor, const std::vector<std::string>& names,
                                     bool noInstallRecommends);

// The simulation's reader is shared with pin-dockerfile's closures.
// What apt-get's simulation says: the packages of its "Inst" lines in the
// order met (Name as apt-get writes it, ":ARCH" for another architecture;
// Arch the ":ARCH" of the architecture in its brackets, or empty), the
// packages of its "Remv" lines, and its problems (its "E: " lines and the
// "Inst" lines that are not "Inst NAME [OLD] (VERSION ...)").
struct Simulation {
  std::vector<AptPackage> installs;
  std::vector<std::string> removals;
  AptProblems problems;
};

// Reads apt-get --simulate's answer. Runs nothing and logs nothing.
Simulation ReadSimulation(std::string_view out);

// The arguments of apt-get's simulated install of pins, the one builder of
// them: "--simulate", "--quiet=1", "--no-install-recommends" when asked for,
// "--target-release RELEASE" when one is given, "install", then each pin as
// NAME[:ARCH]=VERSION (AptPackage::Pinned).
std::vector<std::string> SimulateArgs(const std::vector<AptPackage>& pins, bool noInstallRecommends,
                                      std::string_view targetRelease = {});

// The warning for the packages that the install would remove.
std::string RemovalWarning(const std::vector<std::string>& removed);

}  // namespace brimlet
