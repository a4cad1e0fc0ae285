#include "install.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "format.h"
#include "names.h"
#include "text.h"

namespace brimlet {

namespace {

constexpr std::string_view kInst = "Inst ";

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
  const std::string_view version = rest.substr(0, std::min(rest.find_first_of(" )"), rest.size()));
  if (!IsNameWithArch(name) || !IsVersion(version)) return false;
  out = AptPackage{std::string(name), std::string(version)};
  return true;
}

}  // namespace

Simulation ReadSimulation(std::string_view out) {
  Simulation sim;
  auto problem = [&](std::string_view line) {
    if (!sim.problems.empty()) sim.problems += '\n';
    sim.problems += line;
  };
  ForEachTrimmedLine(out, [&](std::string_view line) {
    if (line.starts_with("E: ")) {
      problem(line);
    } else if (line.starts_with(kInst)) {
      AptPackage p;
      if (readInst(line.substr(kInst.size()), p)) {
        sim.installs.push_back(std::move(p));
      } else {
        problem(line);
      }
    }
  });
  return sim;
}

std::vector<std::string> SimulateArgs(const std::vector<std::string>& names, const AptPackages& pins,
                                      bool noInstallRecommends) {
  // The ":ARCH" (or nothing) of each given name, by package name, in order.
  std::map<std::string_view, std::deque<std::string_view>> archs;
  for (const std::string& name : names) {
    const std::string_view base = BaseName(name);
    std::string_view arch;
    if (name.size() > base.size() && name[base.size()] == ':') {
      arch = std::string_view(name).substr(base.size());
      arch = arch.substr(0, std::min(arch.find_first_of("=/"), arch.size()));
    }
    archs[base].push_back(arch);
  }
  std::vector<std::string> args = {"--simulate", "--quiet=1"};
  if (noInstallRecommends) args.emplace_back("--no-install-recommends");
  args.emplace_back("install");
  for (const AptPackage& pin : pins.Items) {
    std::string arg = pin.Name;
    if (auto found = archs.find(pin.Name); found != archs.end() && !found->second.empty()) {
      arg += found->second.front();
      found->second.pop_front();
    }
    args.push_back(arg + "=" + pin.Version);
  }
  return args;
}

Expected<AptPackages> GetInstallList(Executor& executor, const std::vector<std::string>& names,
                                     bool noInstallRecommends) {
  Expected<AptPackages> pins = GetAptPackages(executor, names);
  if (!pins) return Unexpected(std::move(pins).error());
  Expected<ExecutionPtr> ran = executor.Exec("apt-get", SimulateArgs(names, *pins, noInstallRecommends));
  if (!ran) return Unexpected(std::move(ran).error());
  const ExecutionPtr execution = *ran;
  if (auto err = execution->Error()) return Fail(std::move(*err));
  Simulation sim = ReadSimulation(execution->CombinedOut);
  if (!sim.problems.empty()) {
    return FailLine(Sprintf(
        "Encountered error installing the packages, see apt-get's output below.\n%s", sim.problems));
  }
  AptPackages result;
  result.Items = std::move(sim.installs);
  std::stable_sort(result.Items.begin(), result.Items.end(), [](const AptPackage& a, const AptPackage& b) {
    return a.Name < b.Name || (a.Name == b.Name && a.Version < b.Version);
  });
  return result;
}

}  // namespace brimlet
