// The reading of apt-get's simulated install, with no executor. Whatever
// the text: the reader returns; every package it gives has a package name
// (with an optional ":ARCH") and a version, and comes from an "Inst " line;
// every problem line is an "E: " line or an "Inst " line; the packages and
// problems together are no more than the lines that begin with either; every
// removal comes from a "Remv " line.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "install.h"
#include "names.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const brimlet::Simulation sim = brimlet::ReadSimulation(input);
  size_t candidates = 0;
  brimlet::ForEachTrimmedLine(input, [&](std::string_view line) {
    if (line.starts_with("Inst ") || line.starts_with("E: ")) ++candidates;
  });
  for (const brimlet::AptPackage& p : sim.installs) {
    FUZZ_REQUIRE(brimlet::IsNameWithArch(p.Name), "an install's name is a package name");
    FUZZ_REQUIRE(brimlet::IsVersion(p.Version), "an install's version is a version");
    FUZZ_REQUIRE(input.find("Inst " + p.Name + " ") != std::string_view::npos, "an install has its Inst line");
  }
  for (const std::string& r : sim.removals)
    FUZZ_REQUIRE(input.find("Remv " + r) != std::string_view::npos, "a removal has its Remv line");
  size_t problems = 0;
  brimlet::ForEachTrimmedLine(sim.problems.Joined(), [&](std::string_view line) {
    FUZZ_REQUIRE(line.starts_with("Inst ") || line.starts_with("E: "), "a problem is an E: or Inst line");
    ++problems;
  });
  FUZZ_REQUIRE(sim.installs.size() + problems <= candidates, "each line gives one package or problem at most");
  return 0;
}
