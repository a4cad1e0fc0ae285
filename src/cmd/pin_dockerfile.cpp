#include "pin_dockerfile.h"

#include <stdint.h>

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

Expected<PinnedText> PinDockerfile(Executor& executor, const std::string& file, std::string_view text, bool closure) {
  const DockerfileReading reading = ReadDockerfile(text);
  if (reading.error) return FailLine(located(file, reading.error->line, reading.error->message));
  if (reading.installs.empty() && reading.unread.empty())
    Warn(Sprintf("%s: no apt-get, apt or aptitude install command; nothing to pin", file));
  // The places that cannot be pinned, warned of in the order of their lines.
  size_t unreadShown = 0;
  auto warnUnreadTo = [&](size_t line) {
    for (; unreadShown < reading.unread.size() && reading.unread[unreadShown].line <= line; ++unreadShown)
      Warn(located(file, reading.unread[unreadShown].line, unreadText(reading.unread[unreadShown])));
  };

  // The operands that name packages, by target release.
  std::vector<NameOperand> operands;
  std::vector<std::string> releases;  // in the order met
  for (size_t i = 0; i < reading.installs.size(); ++i) {
    const DockerInstall& install = reading.installs[i];
    for (const DockerOperand& op : install.operands) {
      const std::string_view written = text.substr(op.begin, op.end - op.begin);
      warnUnreadTo(op.line);
      if (op.kind == DockerOperand::kLocalFile) {
        Warn(located(file, op.line, Sprintf("%s is a local package file: not pinned", written)));
        continue;
      }
      if (op.kind == DockerOperand::kNotLiteral) {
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
  warnUnreadTo(SIZE_MAX);

  PinnedText pinned;
  // Each command's changes: its operands' in their order, then its closure's.
  std::vector<std::vector<PinChange>> changes(reading.installs.size());
  std::vector<std::vector<OperandPin>> pins(reading.installs.size());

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
    ListingWatch watch(executor);
    Expected<AptListing> listing = ListAptPackages(watch, queries);
    if (!listing) {
      // apt fails when it finds no name at all: its notices are the report.
      const Execution* failed = watch.Failed();
      const std::string notFound = failed != nullptr ? notFoundProblems(failed->CombinedOut) : "";
      if (notFound.empty()) return locateFailure(file, std::move(listing).error(), group);
      return FailLine(locateProblems(file, notFound, group, hint));
    }
    if (!listing->problems.Empty()) return FailLine(locateProblems(file, listing->problems.Joined(), group, hint));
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
    Expected<PinnedText> pinned = PinDockerfile(executor, file, read->text, request.closure);
    if (!pinned) {
      failed(std::move(pinned).error());
      continue;
    }
    before.push_back(std::move(*read));
    after.push_back(std::move(pinned->text));
    changes.push_back(std::move(pinned->changes));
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
  return out;
}

}  // namespace brimlet
