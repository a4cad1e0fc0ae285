// The install's steps, for its tests and fuzz target: the simulation's
// arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install.h"
#include "package.h"

namespace brimlet {

// The arguments of the simulated install of pins: "--simulate", "--quiet=1",
// "--no-install-recommends" when asked for, "install", then each pin as
// NAME[:ARCH]=VERSION, with the ":ARCH" its name was given with.
std::vector<std::string> SimulateArgs(const AptPackages& pins, bool noInstallRecommends);

}  // namespace brimlet
