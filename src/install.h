// The whole install of a list of names: every package that apt-get install
// would install or upgrade, read from apt-get's simulation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apt.h"
#include "error.h"
#include "executor.h"

namespace brimlet {

// Resolves the names as GetAptPackages does, then asks apt-get, by
// simulation, what installing those pins would install or upgrade: the
// packages, sorted by name. A name installed at its candidate brings
// nothing. apt-get's failed run is the failure, with its output; so are
// "E: " lines of a run that succeeded, and "Inst" lines that cannot be read.
Expected<AptPackages> GetInstallList(Executor& executor, const std::vector<std::string>& names,
                                     bool noInstallRecommends);

// Module-private steps, declared here for the tests.

// The arguments of the simulated install of pins: "--simulate", "--quiet=1",
// "--no-install-recommends" when asked for, "install", then each pin as
// NAME=VERSION. A pin keeps the ":ARCH" of the name given for it: names
// given with the same package name pair with the pins of that name in order.
std::vector<std::string> SimulateArgs(const std::vector<std::string>& names, const AptPackages& pins,
                                      bool noInstallRecommends);

// What apt-get's simulation says: the packages of its "Inst" lines in the
// order met, and its problems (its "E: " lines and the "Inst" lines that
// are not "Inst NAME [OLD] (VERSION ...)"), joined by line feeds.
struct Simulation {
  std::vector<AptPackage> installs;
  std::string problems;
};

// Reads apt-get --simulate's answer. Runs nothing and logs nothing.
Simulation ReadSimulation(std::string_view out);

}  // namespace brimlet
