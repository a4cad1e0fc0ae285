// The install's steps, for its tests and fuzz target: the simulation's
// arguments and the reading of its answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "package.h"

namespace brimlet {

// The arguments of the simulated install of pins: "--simulate", "--quiet=1",
// "--no-install-recommends" when asked for, "install", then each pin as
// NAME[:ARCH]=VERSION, with the ":ARCH" its name was given with.
std::vector<std::string> SimulateArgs(const AptPackages& pins, bool noInstallRecommends);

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

}  // namespace brimlet
