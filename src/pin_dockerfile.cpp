#include "pin_dockerfile.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "apt.h"
#include "dockerfile.h"
#include "dockerfile_pin.h"
#include "files.h"
#include "format.h"
#include "install.h"
#include "log.h"
#include "names.h"
#include "resolve.h"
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

std::string located(const std::string& file, size_t line, std::string_view text) {
  return Sprintf("%s:%d: %s", file, line, text);
}

// Whether an answer's line speaks of the name asked as query.
bool mentions(std::string_view line, const NameOperand& op) {
  // A name counts when it stands in single quotes or ends the line after a space, as in "N: Unable
  // to locate package nosuch". The shorter forms are tried too, so a line that omits the release
  // or architecture still matches.
  for (std::string_view n : {std::string_view(op.query), std::string_view(op.name), PackageNameOf(op.name)}) {
    if (line.find("'" + std::string(n) + "'") != std::string_view::npos) return true;
    if (line.ends_with(" " + std::string(n))) return true;
  }
  return false;
}

// The line of the first operand that text speaks of, else of the first operand.
size_t lineOf(std::string_view text, const std::vector<const NameOperand*>& ops) {
  // Operands are tried in order, so the earliest match wins. ops must not be empty, because
  // front() is the fallback.
  for (const NameOperand* op : ops)
    if (mentions(text, *op)) return op->line;
  return ops.front()->line;
}

// Each line of apt's problems placed at the operand it is about.
std::string locateProblems(const std::string& file, std::string_view problems,
                           const std::vector<const NameOperand*>& ops) {
  std::string out;
  size_t at = 0;
  // With "<=" an empty text still yields one placed line. The last line sets end to size(), so at
  // becomes size() + 1 and the loop ends.
  while (at <= problems.size()) {
    size_t end = problems.find('\n', at);
    if (end == std::string_view::npos) end = problems.size();
    const std::string_view line = problems.substr(at, end - at);
    if (!out.empty()) out.push_back('\n');
    out += located(file, lineOf(line, ops), line);
    at = end + 1;
  }
  return out;
}

// A failure of a run for these operands, placed at the first it names.
Unexpected locateFailure(const std::string& file, Failure failure, const std::vector<const NameOperand*>& ops) {
  // Only the message is rewritten; the failure's other fields pass through.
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
// with the command's own recommends choice and target release.
Command simulateCommand(const DockerInstall& install, const std::vector<OperandPin>& pins) {
  return Command{"apt-get", SimulateArgs(pinsOf(pins), install.noInstallRecommends, install.targetRelease)};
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

Expected<PinnedText> PinDockerfile(Executor& executor, const std::string& file, std::string_view text, bool closure) {
  const DockerfileReading reading = ReadDockerfile(text);
  if (reading.error) return FailLine(located(file, reading.error->line, reading.error->message));

  // The operands that name packages, by target release.
  std::vector<NameOperand> operands;
  std::vector<std::string> releases;  // in the order met
  for (size_t i = 0; i < reading.installs.size(); ++i) {
    const DockerInstall& install = reading.installs[i];
    for (const DockerOperand& op : install.operands) {
      const std::string_view written = text.substr(op.begin, op.end - op.begin);
      if (!op.literal) {
        Warn(located(file, op.line, Sprintf("%s is not a literal package name; left as it is", written)));
        continue;
      }
      OperandName n = operandName(op.word);
      if (n.release) {
        Warn(located(file, op.line,
                     Sprintf("%s names a release, not a version; left as it is (pin it with -t RELEASE)", written)));
        continue;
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
    }
  }

  PinnedText pinned;
  // Each command's changes: its operands' in their order, then its closure's.
  std::vector<std::vector<PinChange>> changes(reading.installs.size());
  std::vector<std::vector<OperandPin>> pins(reading.installs.size());

  // All names of one release in one listing.
  for (const std::string& release : releases) {
    std::vector<const NameOperand*> group;
    std::vector<std::string> queries;
    std::set<std::string, std::less<>> met;
    for (const NameOperand& op : operands) {
      if (reading.installs[op.install].targetRelease != release) continue;
      group.push_back(&op);
      if (met.insert(op.query).second) queries.push_back(op.query);
    }
    Expected<AptListing> listing = ListAptPackages(executor, queries);
    if (!listing) return locateFailure(file, std::move(listing).error(), group);
    if (!listing->problems.Empty()) return FailLine(locateProblems(file, listing->problems.Joined(), group));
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
      if (found == nullptr) {
        return FailLine(located(file, op->line, Sprintf("apt-cache gave no version for package '%s'", op->query)));
      }
      const AptPackage& answer = *found;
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
      if (op->operand->word != pin.Pinned()) changes[op->install].push_back(PinChange{op->line, pin, op->version});
      pins[op->install].push_back(OperandPin{op->operand, std::move(pin)});
    }
  }

  std::vector<std::vector<AptPackage>> added(reading.installs.size());
  if (closure) {
    std::vector<Command> commands;
    std::vector<size_t> which;  // the install each command simulates
    for (size_t i = 0; i < reading.installs.size(); ++i) {
      if (pins[i].empty()) continue;
      commands.push_back(simulateCommand(reading.installs[i], pins[i]));
      which.push_back(i);
    }
    if (commands.size() > 1) executor.Prefetch(commands);
    for (size_t c = 0; c < commands.size(); ++c) {
      const DockerInstall& install = reading.installs[which[c]];
      Expected<ExecutionPtr> ran = executor.Exec(commands[c].name, commands[c].args);
      Expected<std::vector<AptPackage>> more =
          ran ? closureAdditions(**ran, file, install, pins[which[c]])
              : Expected<std::vector<AptPackage>>(
                    Unexpected(Failure{located(file, install.line, ran.error().message), ran.error().line}));
      if (!more) {
        executor.DropPrefetched();
        return Unexpected(std::move(more).error());
      }
      for (const AptPackage& pin : *more) changes[which[c]].push_back(PinChange{install.line, pin, {}});
      added[which[c]] = std::move(*more);
    }
  }

  std::vector<Replacement> replacements;
  for (size_t i = 0; i < reading.installs.size(); ++i) {
    std::vector<Replacement> r = PinReplacements(text, reading.installs[i], pins[i], added[i]);
    replacements.insert(replacements.end(), r.begin(), r.end());
  }
  pinned.text = ApplyReplacements(text, std::move(replacements));
  for (std::vector<PinChange>& of : changes)
    pinned.changes.insert(pinned.changes.end(), std::make_move_iterator(of.begin()), std::make_move_iterator(of.end()));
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
  std::vector<std::string> after;
  std::vector<std::vector<PinChange>> changes;  // each file's, for -check's table
  for (const std::string& file : request.files) {
    Expected<FileText> read = ReadWholeFile(file);
    if (!read) return Unexpected(std::move(read).error());
    Expected<PinnedText> pinned = PinDockerfile(executor, file, read->text, request.closure);
    if (!pinned) return Unexpected(std::move(pinned).error());
    before.push_back(std::move(*read));
    after.push_back(std::move(pinned->text));
    changes.push_back(std::move(pinned->changes));
  }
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
  return out;
}

}  // namespace brimlet
