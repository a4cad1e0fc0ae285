#include "pin_dockerfile.h"

#include <stdint.h>

#include <algorithm>
#include <compare>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "apt.h"
#include "apt_root.h"
#include "archive.h"
#include "dockerfile.h"
#include "dockerfile_pin.h"
#include "dockerfile_stage.h"
#include "files.h"
#include "format.h"
#include "install.h"
#include "log.h"
#include "names.h"
#include "resolve.h"
#include "run_root.h"
#include "unified_diff.h"
#include "warning.h"

namespace brimlet {

namespace {

// One operand that names a package, and what apt is asked for it.
struct NameOperand {
  size_t install = 0;                      // index among the file's installs
  const DockerOperand* operand = nullptr;  // among that install's operands
  size_t line = 0;
  std::string name;     // NAME or NAME:ARCH, without its "=VERSION"
  std::string version;  // the VERSION it was written with, or empty
  std::string query;    // name, with "/RELEASE" under -t RELEASE
};

// Passes every command on, and keeps the last apt-cache run that ended
// with a status other than 0: apt's notices when it finds no name at all.
class ListingWatch : public Executor {
 public:
  explicit ListingWatch(Executor& inner) : inner_(inner) {}

  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    Expected<ExecutionPtr> ran = inner_.Exec(name, args);
    if (ran && name == "apt-cache" && (*ran)->Error()) failed_ = *ran;
    return ran;
  }
  void Prefetch(const std::vector<Command>& commands) override { inner_.Prefetch(commands); }
  void DropPrefetched() override { inner_.DropPrefetched(); }

  // The listing that ended with a status other than 0, or null.
  const Execution* Failed() const { return failed_.get(); }

 private:
  Executor& inner_;
  ExecutionPtr failed_;
};

std::string located(const std::string& file, size_t line, std::string_view text) {
  return Sprintf("%s:%d: %s", file, line, text);
}

// Whether an answer's line speaks of the name asked as query.
bool mentions(std::string_view line, const NameOperand& op) {
  for (std::string_view n : {std::string_view(op.query), std::string_view(op.name), PackageNameOf(op.name)}) {
    if (line.find("'" + std::string(n) + "'") != std::string_view::npos) return true;
    if (line.ends_with(" " + std::string(n))) return true;
  }
  return false;
}

// The line of the first operand that text speaks of, else of the first operand.
size_t lineOf(std::string_view text, const std::vector<const NameOperand*>& ops) {
  for (const NameOperand* op : ops)
    if (mentions(text, *op)) return op->line;
  return ops.front()->line;
}

// Whether an answer's line names exactly the name asked as query, or the
// name without its version.
bool names(std::string_view line, const NameOperand& op) {
  for (std::string_view n : {std::string_view(op.query), std::string_view(op.name)}) {
    if (line.find("'" + std::string(n) + "'") != std::string_view::npos) return true;
    if (line.ends_with(" " + std::string(n))) return true;
  }
  return false;
}

// Each line of apt's problems placed at every line of an operand it names
// (of one it speaks of where it names none exactly, else at the first
// operand's), with the hint that hint gives for it.
template <typename Hint>
std::string locateProblems(const std::string& file, std::string_view problems,
                           const std::vector<const NameOperand*>& ops, Hint hint) {
  std::string out;
  size_t at = 0;
  while (at <= problems.size()) {
    size_t end = problems.find('\n', at);
    if (end == std::string_view::npos) end = problems.size();
    const std::string_view line = problems.substr(at, end - at);
    std::set<size_t> lines;
    for (const NameOperand* op : ops)
      if (names(line, *op)) lines.insert(op->line);
    if (lines.empty()) lines.insert(lineOf(line, ops));
    const std::string text = std::string(line) + hint(line);
    for (size_t l : lines) {
      if (!out.empty()) out.push_back('\n');
      out += located(file, l, text);
    }
    at = end + 1;
  }
  return out;
}

// The problems of a listing that apt ended with status 100 because no name
// was found: its notices of names and versions not found, each once; "" where
// it holds another error.
std::string notFoundProblems(std::string_view out) {
  std::string problems;
  std::set<std::string, std::less<>> seen;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view line = out.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("E: ") && line != "E: No packages found") return "";
    const bool notFound =
        line.starts_with("N: Unable to locate package ") ||
        ((line.starts_with("N: Version '") || line.starts_with("N: Release '")) && line.ends_with("' was not found"));
    if (!notFound || !seen.insert(std::string(line)).second) continue;
    if (!problems.empty()) problems.push_back('\n');
    problems += line;
  }
  return problems;
}

// The architectures dpkg is configured for: its own and the foreign ones it
// was given; empty when it cannot tell.
std::set<std::string> configuredArchitectures(Executor& executor) {
  std::set<std::string> archs;
  for (const char* ask : {"--print-architecture", "--print-foreign-architectures"}) {
    Expected<ExecutionPtr> ran = executor.Exec("dpkg", {ask});
    if (!ran || (*ran)->Error()) return {};
    const std::string& out = (*ran)->CombinedOut;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      if (end > at) archs.insert(out.substr(at, end - at));
      at = end + 1;
    }
  }
  return archs;
}

// The hint after a problem "Unable to locate package NAME:ARCH" whose
// architecture dpkg is not configured for; "" for any other line. archs is
// asked for once, when first needed.
std::string architectureHint(Executor& executor, std::string_view line, std::optional<std::set<std::string>>& archs) {
  constexpr std::string_view kUnable = "N: Unable to locate package ";
  if (!line.starts_with(kUnable)) return "";
  const size_t colon = line.find(':', kUnable.size());
  if (colon == std::string_view::npos) return "";
  const std::string arch(line.substr(colon + 1));
  // Qualifiers that name no architecture of their own.
  if (arch == "any" || arch == "all" || arch == "native") return "";
  if (!archs) archs = configuredArchitectures(executor);
  if (archs->empty() || archs->count(arch) != 0) return "";
  return Sprintf(" (%s is not a configured architecture; dpkg --add-architecture %s adds it)", arch, arch);
}

// The text of a place where an install may run that is not pinned.
std::string unreadText(const DockerUnread& u) {
  switch (u.why) {
    case DockerUnread::kXargsInput:
      return Sprintf("%s: the operands xargs adds from its input are not pinned", u.form);
    case DockerUnread::kUnknownOption:
      return Sprintf("%s: cannot be read; the apt install after it is not pinned", u.form);
    case DockerUnread::kSplitWord:
      return Sprintf("%s is split over the quoting of the string around it; left as it is", u.form);
    case DockerUnread::kUnclosed:
      return Sprintf("%s: the string it runs has an unclosed quotation; its apt install is not pinned", u.form);
    case DockerUnread::kNotRun:
      return Sprintf("%s is in a here-document that no command reads; not pinned", u.form);
    case DockerUnread::kTooDeep:
      return Sprintf("%s: shells nested too deeply to read; the apt install inside is not pinned", u.form);
  }
  return u.form;
}

// A failure of a run for these operands, placed at the first it names.
Unexpected locateFailure(const std::string& file, Failure failure, const std::vector<const NameOperand*>& ops) {
  failure.message = located(file, lineOf(failure.message, ops), failure.message);
  return Unexpected(std::move(failure));
}

// The parts of a literal operand: the name ("NAME", "NAME:ARCH") and the
// version it was written with, or why it is left as it is.
struct OperandName {
  std::string name;
  std::string version;   // after "=", or empty
  bool release = false;  // a "NAME/RELEASE" operand
};

OperandName operandName(std::string_view word) {
  const size_t equals = word.find('=');
  if (word.find('/') != std::string_view::npos && equals == std::string_view::npos)
    return {std::string(word), {}, true};
  if (equals == std::string_view::npos) return {std::string(word), {}, false};
  return {std::string(word.substr(0, equals)), std::string(word.substr(equals + 1)), false};
}

// The pins of what the install brings in that it does not name yet.
Expected<std::vector<AptPackage>> closureAdditions(const Execution& ran, const std::string& file,
                                                   const DockerInstall& install, const std::vector<OperandPin>& pins) {
  if (auto err = ran.Error()) return Fail(located(file, install.line, *err));
  Simulation sim = ReadSimulation(ran.CombinedOut);
  if (!sim.problems.Empty()) {
    return FailLine(
        located(file, install.line,
                "Encountered error installing the packages, see apt-get's output below.\n" + sim.problems.Joined()));
  }
  std::set<std::string, std::less<>> named;
  for (const OperandPin& p : pins) {
    named.insert(p.pin.Name + p.pin.Arch);
    named.insert(p.pin.Name);
  }
  for (const DockerOperand& op : install.operands) {
    const std::string name = op.word.substr(0, std::min(op.word.find_first_of("=/"), op.word.size()));
    named.insert(name);
  }
  std::stable_sort(sim.installs.begin(), sim.installs.end(),
                   [](const AptPackage& a, const AptPackage& b) { return a.Name < b.Name; });
  std::vector<AptPackage> added;
  for (AptPackage& p : sim.installs) {
    if (named.count(p.Name) != 0) continue;
    named.insert(p.Name);
    // apt-get names a package of another architecture "NAME:ARCH": the pin
    // is written as it names it.
    AptPackage pin{std::move(p.Name), std::move(p.Version)};
    pin.origin = AptPackage::kDependency;
    added.push_back(std::move(pin));
  }
  return added;
}

// The pins of one command, in the order of its operands.
std::vector<AptPackage> pinsOf(const std::vector<OperandPin>& pins) {
  std::vector<AptPackage> out;
  out.reserve(pins.size());
  for (const OperandPin& p : pins) out.push_back(p.pin);
  return out;
}

// The simulated install of one command's pins, as install-list runs it,
// with the command's own recommends and suggests choices and target release.
Command simulateCommand(const DockerInstall& install, const std::vector<OperandPin>& pins) {
  Command c{"apt-get", SimulateArgs(pinsOf(pins), install.noInstallRecommends, install.targetRelease)};
  // After "--simulate --quiet=1" and the recommends choice.
  if (install.installSuggests)
    c.args.insert(c.args.begin() + (install.noInstallRecommends ? 3 : 2), "--install-suggests");
  return c;
}

// The warning for a provider put in a virtual name's place: the file now
// names another package, and where apt lists several providers, the one
// taken is apt's first, which the resolver's pipeline keeps.
std::string providerNotice(const AptPackage& pin, const std::vector<std::string>& providers) {
  if (providers.size() < 2) return Sprintf("%s is a virtual package: replaced by its provider %s", pin.Asked, pin.Name);
  std::string all;
  for (const std::string& p : providers) all += (all.empty() ? "" : ", ") + p;
  return Sprintf(
      "%s is a virtual package with several providers (%s): replaced by %s, the first apt lists; "
      "name the one you mean",
      pin.Asked, all, pin.Name);
}

}  // namespace

namespace {

// The archive a group of installs is pinned from: the machine's apt, or a
// private root for a release, its architectures and a snapshot.
struct GroupKey {
  bool machine = true;
  std::string distribution;
  std::string release;
  std::string native;              // "" for the machine's
  std::vector<std::string> added;  // dpkg --add-architecture
  std::string snapshot;            // "" for the live archive
  // The machine's own release, sources and lists, in a root of its own for
  // the release's minimal installed set (-closure).
  bool machineLists = false;
  // The defaulted comparison orders the flags as booleans.
  auto operator<=>(const GroupKey&) const = default;  // NOLINT(readability-implicit-bool-conversion)
};

// The archive a group is pinned from, as a report names it.
std::string describe(const GroupKey& key) {
  if (key.machine) return "this machine's apt";
  std::string text = key.distribution.empty() ? key.release : key.distribution + " " + key.release;
  if (!key.native.empty()) text += " " + key.native;
  for (const std::string& arch : key.added) text += "," + arch;
  if (!key.snapshot.empty()) text += " at " + key.snapshot;
  if (key.machineLists) text += " on this machine's lists";
  return text;
}

// What a file's pinning gathers: the pins of each install's operands (a
// default's names among them, at their own bytes), the pins added after
// each install, the changes for -check's rows, the stamps' replacements and
// the warnings that say an install is not fully pinned.
struct FilePins {
  std::vector<std::vector<OperandPin>> pins;
  std::vector<std::vector<AptPackage>> added;
  std::vector<std::vector<PinChange>> changes;  // each command's: its operands' in order, then its closure's
  std::vector<Replacement> extra;
  std::vector<std::string> unpinned;
};

// The first source a stage adds before line that is not one of the official
// archives': its packages are not the archive's the stage is pinned from.
const StageSource* addedSourceBefore(const DockerStage& stage, size_t line) {
  for (const StageSource& source : stage.sources)
    if (!source.official && source.line < line) return &source;
  return nullptr;
}

// Whether an answer's problem line says that apt knows no package op names.
bool unknownName(std::string_view line, const NameOperand& op) {
  return line.find("Unable to locate package") != std::string_view::npos && mentions(line, op);
}

// Pins the installs of one archive, on the apt the executor now answers from.
Expected<void> pinGroup(Executor& executor, const std::string& file, std::string_view text,
                        const DockerfileReading& reading, const DockerStages& stages,
                        const std::vector<size_t>& stageOf, const std::vector<size_t>& installs, bool closure,
                        const std::function<void(size_t)>& warnUnreadTo, FilePins& out) {
  const auto warnUnpinned = [&](size_t line, const std::string& message) {
    const std::string w = located(file, line, message);
    Warn(w);
    out.unpinned.push_back(w);
  };
  // The operands that name packages, by target release; a name from an
  // ARG's or ENV's default stands as an operand of its own, at its bytes there.
  std::vector<NameOperand> operands;
  std::vector<std::string> releases;  // in the order met
  const auto addName = [&](size_t i, const DockerOperand& op) -> Expected<void> {
    const DockerInstall& install = reading.installs[i];
    const std::string_view written = text.substr(op.begin, op.end - op.begin);
    OperandName n = operandName(op.word);
    if (n.release) {
      warnUnpinned(op.line,
                   Sprintf("%s names a release, not a version; left as it is (pin it with -t RELEASE)", written));
      return {};
    }
    NameOperand no{i, &op, op.line, n.name, n.version, n.name};
    if (!install.targetRelease.empty()) no.query += "/" + install.targetRelease;
    if (auto checked = CheckNames({no.query}); !checked)
      return FailLine(located(file, op.line, checked.error().message));
    if (auto checked = CheckNames({op.word}); !checked)
      return FailLine(located(file, op.line, checked.error().message));
    if (std::find(releases.begin(), releases.end(), install.targetRelease) == releases.end())
      releases.push_back(install.targetRelease);
    operands.push_back(std::move(no));
    return {};
  };
  for (size_t i : installs) {
    const DockerInstall& install = reading.installs[i];
    const DockerStage& stage = stages.stages[stageOf[i]];
    for (size_t k = 0; k < install.operands.size(); ++k) {
      const DockerOperand& op = install.operands[k];
      const std::string_view written = text.substr(op.begin, op.end - op.begin);
      warnUnreadTo(op.line);
      if (op.kind == DockerOperand::kName) {
        if (Expected<void> added = addName(i, op); !added) return added;
        continue;
      }
      if (op.kind == DockerOperand::kLocalFile) {
        warnUnpinned(op.line, Sprintf("%s is a local package file: not pinned", written));
        continue;
      }
      const auto variable =
          std::find_if(stage.variables.begin(), stage.variables.end(),
                       [&](const StageVariableOperand& v) { return v.install == i && v.operand == k; });
      if (variable != stage.variables.end()) {
        for (const DockerOperand& name : variable->names)
          if (Expected<void> added = addName(i, name); !added) return added;
        continue;
      }
      // The stage reader has said why an expansion it read cannot be pinned.
      const bool told = std::any_of(stages.notices.begin(), stages.notices.end(), [&](const StageNotice& n) {
        return n.line == op.line && n.subject == written && n.kind >= StageNotice::kOperandUnread;
      });
      if (told) continue;
      warnUnpinned(op.line, Sprintf("%s is not a literal package name; left as it is", written));
    }
  }
  warnUnreadTo(SIZE_MAX);

  std::optional<std::set<std::string>> archs;
  auto hint = [&](std::string_view line) { return architectureHint(executor, line, archs); };

  // All names of one release in one listing.
  for (const std::string& release : releases) {
    std::vector<const NameOperand*> group;
    std::vector<std::string> queries;
    std::set<std::string, std::less<>> met;
    for (const NameOperand& op : operands) {
      // cppcheck-suppress containerOutOfBounds ; every operand came from one of reading.installs
      if (reading.installs[op.install].targetRelease != release) continue;
      group.push_back(&op);
      if (met.insert(op.query).second) queries.push_back(op.query);
    }
    // A name that only a source the stage adds can deliver is no problem
    // of the archive's: it is warned of below.
    const auto archiveProblems = [&](const std::vector<std::string_view>& lines) {
      std::string problems;
      for (std::string_view line : lines) {
        const bool added = std::any_of(group.begin(), group.end(), [&](const NameOperand* op) {
          return unknownName(line, *op) &&
                 addedSourceBefore(stages.stages[stageOf[op->install]], reading.installs[op->install].line) != nullptr;
        });
        if (added) continue;
        if (!problems.empty()) problems.push_back('\n');
        problems += line;
      }
      return problems;
    };
    ListingWatch watch(executor);
    Expected<AptListing> listing = ListAptPackages(watch, queries);
    if (!listing) {
      // apt fails when it finds no name at all: its notices are the report.
      const Execution* failed = watch.Failed();
      const std::string notFound = failed != nullptr ? notFoundProblems(failed->CombinedOut) : "";
      if (notFound.empty()) return locateFailure(file, std::move(listing).error(), group);
      std::vector<std::string_view> lines;
      for (size_t at = 0; at <= notFound.size();) {
        size_t end = std::min(notFound.find('\n', at), notFound.size());
        lines.push_back(std::string_view(notFound).substr(at, end - at));
        at = end + 1;
      }
      if (std::string problems = archiveProblems(lines); !problems.empty())
        return FailLine(locateProblems(file, problems, group, hint));
      listing = AptListing{};  // every name is the added sources'
    }
    if (std::string problems = archiveProblems(listing->problems.Texts()); !problems.empty())
      return FailLine(locateProblems(file, problems, group, hint));
    // Each pin by the name it answers: a record by the query as asked, a
    // provider by the package name of the virtual name it stands for.
    std::map<std::string, const AptPackage*, std::less<>> asked, provided;
    std::vector<std::string> virtuals;
    for (const AptPackage& p : listing->packages.Items) {
      if (p.origin == AptPackage::kProvider) {
        if (provided.emplace(PackageNameOf(p.Asked), &p).second) virtuals.push_back(p.Asked);
      } else {
        asked.emplace(p.Asked, &p);
      }
    }
    // Every provider of each virtual name replaced, for its notice.
    std::map<std::string, std::vector<std::string>, std::less<>> providers;
    if (!virtuals.empty()) {
      const Command c = ProvidersCommand(virtuals);
      Expected<ExecutionPtr> ran = ExecSuccessful(executor, c.name, c.args);
      if (!ran) return locateFailure(file, std::move(ran).error(), group);
      providers = ReadReverseProvides((*ran)->CombinedOut);
    }
    for (const NameOperand* op : group) {
      const AptPackage* found = nullptr;
      if (auto a = asked.find(op->query); a != asked.end()) {
        found = a->second;
      } else if (auto v = provided.find(PackageNameOf(op->name)); v != provided.end()) {
        found = v->second;  // a purely virtual name: its provider stands in its place
      }
      const StageSource* source =
          addedSourceBefore(stages.stages[stageOf[op->install]], reading.installs[op->install].line);
      if (found == nullptr && source != nullptr) {
        warnUnpinned(op->line,
                     Sprintf("%s: from the source the file adds at %s:%d: not pinned", op->name, file, source->line));
        continue;
      }
      if (found == nullptr) {
        return FailLine(located(file, op->line, Sprintf("apt-cache gave no version for package '%s'", op->query)));
      }
      const AptPackage& answer = *found;
      if (source != nullptr) {
        warnUnpinned(op->line, Sprintf("%s: the source the file adds at %s:%d may carry it too, and apt installs "
                                       "the newer version: the pin to the archive's holds only if that source "
                                       "has none newer",
                                       op->name, file, source->line));
      }
      // A pin no archive can deliver would break the image's build.
      if (answer.InstalledOnly) Warn(located(file, op->line, InstalledOnlyWarning(answer)));
      AptPackage pin{answer.Name, answer.Version, std::string(ArchOf(op->name))};
      pin.origin = answer.origin;
      pin.Asked = answer.Asked;
      if (pin.origin == AptPackage::kProvider) {
        auto all = providers.find(pin.Asked);
        Warn(located(file, op->line,
                     providerNotice(pin, all == providers.end() ? std::vector<std::string>() : all->second)));
      }
      if (op->operand->word != pin.Pinned()) out.changes[op->install].push_back(PinChange{op->line, pin, op->version});
      out.pins[op->install].push_back(OperandPin{op->operand, std::move(pin)});
    }
  }

  if (closure) {
    std::vector<Command> commands;
    std::vector<size_t> which;  // the install each command simulates
    for (size_t i : installs) {
      if (out.pins[i].empty()) continue;
      commands.push_back(simulateCommand(reading.installs[i], out.pins[i]));
      which.push_back(i);
    }
    if (commands.size() > 1) executor.Prefetch(commands);
    for (size_t c = 0; c < commands.size(); ++c) {
      const DockerInstall& install = reading.installs[which[c]];
      Expected<ExecutionPtr> ran = executor.Exec(commands[c].name, commands[c].args);
      Expected<std::vector<AptPackage>> more =
          ran ? closureAdditions(**ran, file, install, out.pins[which[c]])
              : Expected<std::vector<AptPackage>>(
                    Unexpected(Failure{located(file, install.line, ran.error().message), ran.error().line}));
      if (!more) {
        executor.DropPrefetched();
        return Unexpected(std::move(more).error());
      }
      for (const AptPackage& pin : *more) out.changes[which[c]].push_back(PinChange{install.line, pin, {}});
      out.added[which[c]] = std::move(*more);
    }
  }

  return {};
}

// The machine's architectures, native first, asked of its apt once.
Expected<std::vector<std::string>> machineArchs(Executor& executor, std::optional<std::vector<std::string>>& known) {
  if (known) return *known;
  const Command query = MachineAptQuery();
  Expected<ExecutionPtr> answer = ExecSuccessful(executor, query.name, query.args);
  if (!answer) return Unexpected(std::move(answer).error());
  const std::optional<MachineApt> machine = ReadMachineApt((*answer)->CombinedOut);
  if (!machine || machine->archs.empty())
    return FailLine("The machine's apt configuration could not be read from apt-config's answer.");
  known = machine->archs;
  return *known;
}

std::string osReleaseValue(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

}  // namespace

MachineRelease ReadMachineRelease(std::string_view osRelease) {
  MachineRelease m;
  const std::string id = osReleaseValue(osRelease, "ID");
  if (id != "debian" && id != "ubuntu") return m;
  std::string codename = osReleaseValue(osRelease, "VERSION_CODENAME");
  // Debian's testing and unstable name no code name of their own.
  if (codename.empty() && id == "debian") codename = "sid";
  if (codename.empty()) return m;
  m.distribution = id;
  m.release = std::move(codename);
  return m;
}

MachineRelease ThisMachineRelease() {
  std::vector<std::string> paths;
  if (const char* own = std::getenv("BRIMLET_OS_RELEASE"); own != nullptr && *own != '\0') {
    paths.emplace_back(own);
  } else {
    paths = {"/etc/os-release", "/usr/lib/os-release"};
  }
  for (const std::string& path : paths)
    if (Expected<FileText> read = ReadWholeFile(path)) return ReadMachineRelease(read->text);
  return {};
}

Expected<PinnedText> PinDockerfile(Executor& executor, RunRoots& roots, const std::string& file, std::string_view text,
                                   const PinOptions& options) {
  const DockerfileReading reading = ReadDockerfile(text);
  if (reading.error) return FailLine(located(file, reading.error->line, reading.error->message));
  const DockerStages stages = ReadDockerStages(text, reading);
  if (stages.error) return FailLine(located(file, stages.error->line, stages.error->message));
  if (reading.installs.empty() && reading.unread.empty())
    Warn(Sprintf("%s: no apt-get, apt or aptitude install command; nothing to pin", file));

  FilePins out;
  // The places that cannot be pinned, warned of in the order of their lines.
  size_t unreadShown = 0;
  const std::function<void(size_t)> warnUnreadTo = [&](size_t line) {
    for (; unreadShown < reading.unread.size() && reading.unread[unreadShown].line <= line; ++unreadShown) {
      const std::string w = located(file, reading.unread[unreadShown].line, unreadText(reading.unread[unreadShown]));
      Warn(w);
      out.unpinned.push_back(w);
    }
  };
  out.pins.resize(reading.installs.size());
  out.added.resize(reading.installs.size());
  out.changes.resize(reading.installs.size());
  // -release names the release of every stage: a base whose release cannot
  // be told is then no longer in doubt, nor an alias's reading.
  const std::optional<Release> flagRelease = options.release.empty() ? std::nullopt : FindRelease(options.release);
  for (const StageNotice& notice : stages.notices) {
    if (flagRelease && (notice.kind == StageNotice::kAlias || notice.kind == StageNotice::kUnknownBase)) continue;
    const std::string w = located(file, notice.line, notice.text);
    Warn(w);
    if (notice.unpinned) out.unpinned.push_back(w);
  }

  // Each stage's archive; the installs grouped by it, the machine's first.
  std::vector<size_t> stageOf(reading.installs.size());
  std::map<GroupKey, std::vector<size_t>> groups;
  const bool minimalClosure = options.closure && !options.installedHere;
  std::set<size_t> moved;                             // the stamps' bytes moved to -snapshot's stamp
  std::optional<std::vector<std::string>> hostArchs;  // the machine's architectures, once asked
  std::vector<std::string> live;                      // the warnings of the stages on the live archive
  // The archive of a stage's installs: what the file says, the flags'
  // release and architectures in place of its own where given, at snapshot
  // ("" the live archive).
  const auto keyOf = [&](const DockerStage* stage, const std::string& snapshot) -> Expected<GroupKey> {
    std::string distribution = stage != nullptr && stage->unknown.empty() ? stage->archive.distribution : "";
    std::string release = distribution.empty() ? "" : stage->archive.release;
    if (flagRelease) {
      distribution = flagRelease->distribution == Distribution::kDebian ? "debian" : "ubuntu";
      release = flagRelease->codename;
    }
    std::string native = stage != nullptr ? stage->archive.architecture : "";
    std::vector<std::string> added = stage != nullptr ? stage->archive.addedArchitectures : std::vector<std::string>{};
    if (!options.archs.empty()) {
      native = options.archs.front();
      added.assign(options.archs.begin() + 1, options.archs.end());
    }
    GroupKey key{false, distribution, release, native, added, snapshot};
    // Neither release nor architectures nor a snapshot named: the machine's apt.
    if (distribution.empty()) return native.empty() && added.empty() && snapshot.empty() ? GroupKey{} : key;
    // -release and -arch ask for the archive itself, not this machine's apt.
    bool own = distribution == options.machine.distribution && release == options.machine.release && snapshot.empty() &&
               !flagRelease && options.archs.empty();
    if (own && (!native.empty() || !added.empty())) {
      // Named architectures are the machine's own when its apt has them,
      // with the same native one: apt-config says, once.
      Expected<std::vector<std::string>> archs = machineArchs(executor, hostArchs);
      if (!archs) return Unexpected(std::move(archs).error());
      const auto has = [&](const std::string& arch) {
        return std::find(archs->begin(), archs->end(), arch) != archs->end();
      };
      own = (native.empty() || native == archs->front()) && std::all_of(added.begin(), added.end(), has);
    }
    if (!own) return key;
    if (!minimalClosure) return GroupKey{};
    // The closure is the release's minimal set's, from the machine's own
    // lists: nothing to fetch.
    key.machineLists = true;
    return key;
  };
  for (size_t s = 0; s < stages.stages.size(); ++s) {
    const DockerStage& stage = stages.stages[s];
    for (size_t i : stage.installs) stageOf[i] = s;
    // Every stamp the file names moves, also one of a stage that installs
    // nothing; a stage whose stamp cannot be moved stays at its own.
    bool movable = true;
    if (!options.snapshot.empty()) {
      for (const StageStamp& stamp : stage.stamps) {
        if (stamp.begin == stamp.end) {
          movable = false;
          continue;
        }
        if (moved.insert(stamp.begin).second) out.extra.push_back({stamp.begin, stamp.end, options.snapshot});
      }
    }
    if (stage.installs.empty()) continue;
    std::string snapshot = stage.archive.snapshot;
    if (!options.snapshot.empty() && movable) {
      snapshot = options.snapshot;
    } else if (!options.snapshot.empty()) {
      Warn(located(file, stage.stamps.front().line,
                   Sprintf("the stamp %s is not written out in the file and cannot be moved to %s; "
                           "this stage stays at it",
                           stage.archive.snapshot, options.snapshot)));
    }
    // Pinned at the stamp, but built from the live archive: said once the
    // pins are made.
    if (stage.stamps.empty() && !options.snapshot.empty()) {
      const size_t line = stage.line != 0 ? stage.line : reading.installs[stage.installs.front()].line;
      live.push_back(located(file, line,
                             Sprintf("this stage names no snapshot: it is pinned at %s, but it installs from the live "
                                     "archive, and its pins will vanish from it as the archive moves on",
                                     options.snapshot)));
    }
    Expected<GroupKey> key = keyOf(stage.line != 0 || !stage.image.empty() ? &stage : nullptr, snapshot);
    if (!key) return Unexpected(std::move(key).error());
    std::vector<size_t>& group = groups[*key];
    group.insert(group.end(), stage.installs.begin(), stage.installs.end());
  }
  // The installs of a file without stages (a fragment): the flags' archive, else the machine's.
  if (stages.stages.empty() && !reading.installs.empty()) {
    Expected<GroupKey> key = keyOf(nullptr, options.snapshot);
    if (!key) return Unexpected(std::move(key).error());
    std::vector<size_t>& group = groups[*key];
    for (size_t i = 0; i < reading.installs.size(); ++i) group.push_back(i);
  }

  for (auto& [key, installs] : groups) {
    std::sort(installs.begin(), installs.end());
    if (Expected<void> one = roots.Answering(describe(key)); !one)
      return FailLine(located(file, reading.installs[installs.front()].line, one.error().message));
    if (key.machine) {
      if (Expected<void> pinned =
              pinGroup(executor, file, text, reading, stages, stageOf, installs, options.closure, warnUnreadTo, out);
          !pinned)
        return Unexpected(std::move(pinned).error());
      continue;
    }
    ArchiveRequest request;
    request.machineLists = key.machineLists;
    if (!key.machineLists) request.release = FindRelease(key.release);
    if (!key.machineLists && !request.release && !key.release.empty())
      return FailLine(located(file, reading.installs[installs.front()].line,
                              Sprintf("no archive is known for release %s", key.release)));
    if (!key.native.empty() || !key.added.empty()) {
      if (!key.native.empty()) {
        request.archs.push_back(key.native);
      } else {
        Expected<std::vector<std::string>> archs = machineArchs(executor, hostArchs);
        if (!archs) return Unexpected(std::move(archs).error());
        request.archs.push_back(archs->front());
      }
      for (const std::string& arch : key.added)
        if (std::find(request.archs.begin(), request.archs.end(), arch) == request.archs.end())
          request.archs.push_back(arch);
    }
    request.stamp = key.snapshot;
    // Made at the first stage of its archive, and the children pointed at it.
    Expected<std::string> root = roots.Use(executor, request);
    Expected<void> pinned =
        root ? pinGroup(executor, file, text, reading, stages, stageOf, installs, options.closure, warnUnreadTo, out)
             : Expected<void>(Unexpected(root.error()));
    // The machine's apt again, for the next group and every later command.
    executor.UseAptConfig("");
    if (!pinned) {
      Failure failure = std::move(pinned).error();
      // A root that cannot be made is the first install's failure that needs it.
      if (!root) failure.message = located(file, reading.installs[installs.front()].line, failure.message);
      return Unexpected(std::move(failure));
    }
  }

  warnUnreadTo(SIZE_MAX);
  for (const std::string& w : live) Warn(w);

  std::vector<Replacement> replacements = std::move(out.extra);
  for (size_t i = 0; i < reading.installs.size(); ++i) {
    std::vector<Replacement> r = PinReplacements(text, reading.installs[i], out.pins[i], out.added[i]);
    replacements.insert(replacements.end(), r.begin(), r.end());
  }
  PinnedText pinned;
  pinned.text = ApplyReplacements(text, std::move(replacements));
  for (std::vector<PinChange>& of : out.changes)
    pinned.changes.insert(pinned.changes.end(), std::make_move_iterator(of.begin()), std::make_move_iterator(of.end()));
  pinned.unpinned = std::move(out.unpinned);
  return pinned;
}

std::string ChangeRow(const std::string& file, const PinChange& change) {
  const AptPackage& pin = change.pin;
  const std::string why = pin.origin == AptPackage::kProvider     ? "provider of " + pin.Asked
                          : pin.origin == AptPackage::kDependency ? std::string("dependency of -closure")
                                                                  : std::string("asked");
  return Sprintf("%s:%d: %s%s %s -> %s (%s)\n", file, change.line, pin.Name, pin.Arch,
                 change.before.empty() ? "(none)" : change.before, pin.Version, why);
}

Expected<void> ReplacePinnedFiles(const std::vector<PinnedFile>& rewrites) {
  std::vector<FileUpdate> updates;
  updates.reserve(rewrites.size());
  for (const PinnedFile& rewrite : rewrites) updates.push_back({&rewrite.file, rewrite.text});
  return ReplaceFiles(updates);
}

Expected<PinOutput> PinDockerfiles(Executor& executor, const PinRequest& request) {
  std::vector<FileText> before;
  std::vector<std::string> after, unpinned;
  std::vector<std::vector<PinChange>> changes;  // each file's, for -check's table
  RunRoots roots(request.options.live);         // shared by the files' stages of one archive
  // Every file that fails is reported, one after another.
  std::optional<Failure> failures;
  auto failed = [&](Failure f) {
    if (!failures) {
      failures = std::move(f);
      return;
    }
    if (!failures->message.ends_with('\n')) failures->message.push_back('\n');
    failures->message += f.message;
    failures->line = f.line;
  };
  for (const std::string& file : request.files) {
    Expected<FileText> read = ReadWholeFile(file);
    if (!read) {
      failed(std::move(read).error());
      continue;
    }
    Expected<PinnedText> pinned = PinDockerfile(executor, roots, file, read->text, request.options);
    if (!pinned) {
      failed(std::move(pinned).error());
      continue;
    }
    before.push_back(std::move(*read));
    after.push_back(std::move(pinned->text));
    changes.push_back(std::move(pinned->changes));
    unpinned.insert(unpinned.end(), pinned->unpinned.begin(), pinned->unpinned.end());
  }
  if (failures) return Unexpected(std::move(*failures));
  PinOutput out;
  for (size_t i = 0; i < request.files.size(); ++i) {
    const std::string& file = request.files[i];
    switch (request.mode) {
      case PinRequest::kPrint:
        out.text += after[i];
        break;
      case PinRequest::kWrite:
        if (before[i].text != after[i]) out.rewrites.push_back({std::move(before[i]), std::move(after[i])});
        break;
      case PinRequest::kCheck:
        if (before[i].text != after[i]) {
          out.status = kPinsStale;
          for (const PinChange& change : changes[i]) out.rows.push_back(ChangeRow(file, change));
          out.text += UnifiedDiff(file, before[i].text, after[i]);
        }
        break;
    }
  }
  // -strict: what is not fully pinned is a change too, each listed.
  if (request.mode == PinRequest::kCheck && request.strict && !unpinned.empty()) {
    out.status = kPinsStale;
    for (const std::string& line : unpinned) out.text += "not fully pinned: " + line + "\n";
  }
  return out;
}

}  // namespace brimlet
