#include "install.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "apt.h"
#include "format.h"
#include "names.h"
#include "text.h"
#include "warning.h"

namespace brimlet {

namespace {

constexpr std::string_view kInst = "Inst ";
constexpr std::string_view kRemv = "Remv ";

// The package of one "Inst NAME [OLD] (VERSION RELEASE [ARCH])" line, after
// "Inst "; none when the line is not of that form (the caller reports it).
std::optional<AptPackage> readInst(std::string_view rest) {
  const size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view name = rest.substr(0, blank);
  rest = Trim(rest.substr(blank + 1));
  if (rest.starts_with('[')) {  // the installed version of an upgrade
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    rest = Trim(rest.substr(close + 1));
  }
  if (!rest.starts_with('(')) return std::nullopt;
  rest.remove_prefix(1);
  const std::string_view version = rest.substr(0, std::min(rest.find_first_of(" )"), rest.size()));
  if (!IsNameWithArch(name) || !IsVersion(version)) return std::nullopt;
  AptPackage out{std::string(name), std::string(version)};
  // The architecture installed, in the last brackets before the parenthesis closes.
  const std::string_view group = rest.substr(0, std::min(rest.find(')'), rest.size()));
  const size_t open = group.rfind('[');
  const size_t close = group.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    out.Arch = ":" + std::string(group.substr(open + 1, close - open - 1));
  return out;
}

// Whether the simulation's install is the package that pin names.
bool samePackage(const AptPackage& install, const AptPackage& pin) {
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
      if (std::optional<AptPackage> p = readInst(line.substr(kInst.size()))) {
        sim.installs.push_back(std::move(*p));
      } else {
        sim.problems.AddView(line);
      }
    } else if (line.starts_with(kRemv)) {
      std::string_view rest = line.substr(kRemv.size());
      sim.removals.emplace_back(rest.substr(0, std::min(rest.find(' '), rest.size())));
    }
  });
  return sim;
}

std::vector<std::string> SimulateArgs(const std::vector<AptPackage>& pins, bool noInstallRecommends,
                                      std::string_view targetRelease) {
  std::vector<std::string> args = {"--simulate", "--quiet=1"};
  if (noInstallRecommends) args.emplace_back("--no-install-recommends");
  if (!targetRelease.empty()) {
    args.emplace_back("--target-release");
    args.emplace_back(targetRelease);
  }
  args.emplace_back("install");
  for (const AptPackage& pin : pins) args.push_back(pin.Pinned());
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
  Expected<ExecutionPtr> ran = ExecSuccessful(executor, "apt-get", SimulateArgs(pins->Items, noInstallRecommends));
  if (!ran) return Unexpected(std::move(ran).error());
  Simulation sim = ReadSimulation((*ran)->CombinedOut);
  if (!sim.problems.Empty()) {
    return FailLine(
        Sprintf("Encountered error installing the packages, see apt-get's output below.\n%s", sim.problems.Joined()));
  }
  if (!sim.removals.empty()) Warn(RemovalWarning(sim.removals));

  // A name installed at its candidate has no "Inst" line: its pin still
  // belongs on the line, which must name every package asked for. The line
  // names each package as apt-get does, its ":ARCH" in the name.
  std::map<std::pair<std::string, std::string>, AptPackage> line;
  for (AptPackage& install : sim.installs) {
    const bool pinned = std::any_of(pins->Items.begin(), pins->Items.end(),
                                    [&](const AptPackage& pin) { return samePackage(install, pin); });
    if (pinned) continue;
    install.origin = AptPackage::kDependency;
    install.Arch.clear();
    std::pair<std::string, std::string> key(install.Name, install.Version);
    line.emplace(std::move(key), std::move(install));
  }
  for (AptPackage& pin : pins->Items) {
    pin.Name += pin.Arch;
    pin.Arch.clear();
    std::pair<std::string, std::string> key(pin.Name, pin.Version);
    // A pin and an install of one name and version are one entry: the pin's.
    line.insert_or_assign(std::move(key), std::move(pin));
  }
  AptPackages result;
  for (auto& [key, pin] : line) result.Items.push_back(std::move(pin));
  return result;
}

}  // namespace brimlet
