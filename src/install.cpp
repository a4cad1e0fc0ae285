/*
 * Turns package names into a full install line by asking apt-get what it would do. GetInstallList
 * resolves the names to pins, runs the simulation with the arguments from SimulateArgs, has
 * ReadSimulation sort the output into installs, removals and problems, and merges the installs
 * with the pins. A failure at one step returns before the next begins.
 */
#include "install.h"

#include <algorithm>
#include <set>
#include <utility>

#include "apt.h"
#include "format.h"
#include "install_internal.h"
#include "names.h"
#include "text.h"
#include "warning.h"

namespace brimlet {

namespace {

// The trailing blank is part of the match, so a trimmed line that is just "Inst" is passed over
// and not reported as a problem.
constexpr std::string_view kInst = "Inst ";
constexpr std::string_view kRemv = "Remv ";

// One "Inst NAME [OLD] (VERSION RELEASE [ARCH])" line, after "Inst ".
bool readInst(std::string_view rest, AptPackage& out) {
  const size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view name = rest.substr(0, blank);
  rest = Trim(rest.substr(blank + 1));
  if (rest.starts_with('[')) {  // the installed version of an upgrade
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    rest = Trim(rest.substr(close + 1));
  }
  if (!rest.starts_with('(')) return false;
  rest.remove_prefix(1);
  // The version ends at a blank or at the parenthesis, so "(0.9)" gives 0.9. The min turns a
  // search that finds nothing into the whole rest.
  const std::string_view version = rest.substr(0, std::min(rest.find_first_of(" )"), rest.size()));
  if (!IsNameWithArch(name) || !IsVersion(version)) return false;
  // Assigned after the checks, so a rejected line leaves out untouched.
  out = AptPackage{std::string(name), std::string(version)};
  // The architecture installed, in the last brackets before the parenthesis closes.
  const std::string_view group = rest.substr(0, std::min(rest.find(')'), rest.size()));
  // From "1:3.0-1 Debian:12/stable [all]" this takes ":all". Without brackets Arch stays empty and
  // the line still counts as read.
  const size_t open = group.rfind('[');
  const size_t close = group.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    out.Arch = ":" + std::string(group.substr(open + 1, close - open - 1));
  return true;
}

// Whether the simulation's install is the package that pin names.
bool samePackage(const AptPackage& install, const AptPackage& pin) {
  // Covers a pin without an architecture and a foreign one: "lib" with ":i386" equals the install
  // "lib:i386". The test below then lets the pin top:amd64 match an install "top" whose brackets
  // say amd64 or all.
  if (install.Name == pin.Name + pin.Arch) return true;
  // apt-get leaves the machine's own architecture out of the name.
  return install.Name == pin.Name && !pin.Arch.empty() && (install.Arch == pin.Arch || install.Arch == ":all");
}

}  // namespace

Simulation ReadSimulation(std::string_view out) {
  Simulation sim;
  ForEachTrimmedLine(out, [&](std::string_view line) {
    if (line.starts_with("E: ")) {
      sim.problems.AddView(line);
    } else if (line.starts_with(kInst)) {
      AptPackage p;
      if (readInst(line.substr(kInst.size()), p)) {
        sim.installs.push_back(std::move(p));
      } else {
        sim.problems.AddView(line);
      }
    } else if (line.starts_with(kRemv)) {
      std::string_view rest = line.substr(kRemv.size());
      // "Remv old [1.0]" gives "old"; a name with nothing after it is taken whole.
      sim.removals.emplace_back(rest.substr(0, std::min(rest.find(' '), rest.size())));
    }
  });
  return sim;
}

std::vector<std::string> SimulateArgs(const AptPackages& pins, bool noInstallRecommends) {
  std::vector<std::string> args = {"--simulate", "--quiet=1"};
  if (noInstallRecommends) args.emplace_back("--no-install-recommends");
  args.emplace_back("install");
  for (const AptPackage& pin : pins.Items) args.push_back(pin.Name + pin.Arch + "=" + pin.Version);
  return args;
}

std::string RemovalWarning(const std::vector<std::string>& removed) {
  std::string names;
  for (const std::string& name : removed) names += (names.empty() ? "" : " ") + name;
  return Sprintf("installing this line would remove these packages: %s", names);
}

Expected<AptPackages> GetInstallList(Executor& executor, const std::vector<std::string>& names,
                                     bool noInstallRecommends) {
  Expected<AptPackages> pins = GetAptPackages(executor, names);
  if (!pins) return Unexpected(std::move(pins).error());
  Expected<ExecutionPtr> ran = ExecSuccessful(executor, "apt-get", SimulateArgs(*pins, noInstallRecommends));
  if (!ran) return Unexpected(std::move(ran).error());
  const Simulation sim = ReadSimulation((*ran)->CombinedOut);
  // Checked before the removals, so a simulation with problems fails without the warning.
  if (!sim.problems.Empty()) {
    return FailLine(
        Sprintf("Encountered error installing the packages, see apt-get's output below.\n%s", sim.problems.Joined()));
  }
  if (!sim.removals.empty()) Warn(RemovalWarning(sim.removals));

  // A name installed at its candidate has no "Inst" line: its pin still
  // belongs on the line, which must name every package asked for.
  std::set<std::pair<std::string, std::string>> line;
  // The set sorts by name, then version, and drops repeats: a name given twice alike leaves one
  // entry.
  for (const AptPackage& pin : pins->Items) line.emplace(pin.Name + pin.Arch, pin.Version);
  for (const AptPackage& install : sim.installs) {
    const bool pinned = std::any_of(pins->Items.begin(), pins->Items.end(),
                                    [&](const AptPackage& pin) { return samePackage(install, pin); });
    // Without this test the pin top:amd64 and its install "top" would both be on the line.
    if (!pinned) line.emplace(install.Name, install.Version);
  }
  AptPackages result;
  // The name already carries its ":ARCH" suffix here, so Arch is not filled in again.
  for (const auto& [name, version] : line) result.Items.push_back(AptPackage{name, version});
  return result;
}

}  // namespace brimlet
