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
  void UseAptConfig(const std::string& config) override { inner_.UseAptConfig(config); }
  std::vector<Expected<ExecutionPtr>> ExecEach(const std::vector<ConfiguredCommand>& commands) override {
    return inner_.ExecEach(commands);
  }

  // The listing that ended with a status other than 0, or null.
  const Execution* Failed() const { return failed_.get(); }

 private:
  Executor& inner_;
  ExecutionPtr failed_;
};

// Answers a command first from what was run ahead for the configuration in
// use (Prime): the first listings of a run's archives, run side by side.
// Each answer run ahead is handed out once; every other command passes on.
class PrimedExecutor : public Executor {
 public:
  explicit PrimedExecutor(Executor& inner) : inner_(inner) {}

  // Runs the commands side by side and keeps their answers (the run's
  // records are written now, in this order).
  void Prime(const std::vector<ConfiguredCommand>& commands) {
    std::vector<Expected<ExecutionPtr>> answers = inner_.ExecEach(commands);
    for (size_t i = 0; i < commands.size(); ++i)
      primed_.push_back({keyOf(commands[i].aptConfig, commands[i].command), std::move(answers[i])});
  }

  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    const auto it = find(Command{std::string(name), args});
    if (it == primed_.end()) return inner_.Exec(name, args);
    Expected<ExecutionPtr> answer = std::move(it->second);
    primed_.erase(it);
    return answer;
  }
  void Prefetch(const std::vector<Command>& commands) override {
    // What is answered already is not started again.
    std::vector<Command> rest;
    for (const Command& c : commands)
      if (find(c) == primed_.end()) rest.push_back(c);
    inner_.Prefetch(rest);
  }
  void DropPrefetched() override { inner_.DropPrefetched(); }
  void UseAptConfig(const std::string& config) override {
    config_ = config;
    inner_.UseAptConfig(config);
  }
  std::vector<Expected<ExecutionPtr>> ExecEach(const std::vector<ConfiguredCommand>& commands) override {
    return inner_.ExecEach(commands);
  }

 private:
  using Primed = std::vector<std::pair<std::string, Expected<ExecutionPtr>>>;
  static std::string keyOf(const std::string& config, const Command& c) {
    return config + '\0' + CmdLine(c.name, c.args);
  }
  // The answer run ahead for c under the configuration in use, if any.
  Primed::iterator find(const Command& c) {
    const std::string key = keyOf(config_, c);
    return std::find_if(primed_.begin(), primed_.end(), [&](const auto& p) { return p.first == key; });
  }
  Executor& inner_;
  std::string config_;
  Primed primed_;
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
namespace {

// Says each file's warnings in the order of the files, as a run of one file
// after another would: the first file not yet done says its own as they
// come, and the later files' wait until every file before them is done.
class WarningQueue {
 public:
  explicit WarningQueue(size_t files) : held_(files), done_(files, false) {}

  void Say(size_t file, const std::string& text) {
    if (file == head_) {
      Warn(text);
    } else {
      held_[file].push_back(text);
    }
  }
  // The file has said all it will.
  void Done(size_t file) {
    done_[file] = true;
    while (head_ < done_.size() && done_[head_]) {
      if (++head_ == done_.size()) break;
      for (const std::string& w : held_[head_]) Warn(w);
      held_[head_].clear();
    }
  }

 private:
  std::vector<std::vector<std::string>> held_;
  std::vector<bool> done_;
  size_t head_ = 0;
};

// One file on its way through the run: its reading, its stages, its pins as
// they are made, and its failure, which ends its part in the run.
struct FileRun {
  std::string file;
  std::string_view text;
  DockerfileReading reading;
  DockerStages stages;
  std::vector<size_t> stageOf;  // each install's stage
  FilePins out;
  std::vector<std::string> live;  // the warnings of the stages on the live archive, said last
  size_t unreadShown = 0;         // the places that cannot be pinned said so far
  std::optional<Failure> failure;
};

// One warning of a plan, said once its group's apt is ready; unpinned: it
// says an install is not fully pinned.
struct Said {
  std::string text;
  bool unpinned = false;
};

// One file's part of an archive group: its installs, the operands that name
// packages (by target release, in the order met), what it says before its
// names are listed, and what ends it there: a recording of a second archive
// (before anything of the group), or a refused name (after what it says).
struct GroupPart {
  size_t file = 0;
  std::vector<size_t> installs;
  std::vector<NameOperand> operands;
  std::vector<std::string> releases;
  std::vector<Said> said;
  std::optional<Failure> blocked;
  std::optional<Failure> failure;
};

// A listing's pins by the name each answers: a record by the query as asked,
// a provider by the package name of the virtual name it stands for; and the
// virtual names, for the providers' command.
struct Answers {
  std::map<std::string, const AptPackage*, std::less<>> asked, provided;
  std::vector<std::string> virtuals;
};

Answers answersOf(const AptListing& listing) {
  Answers a;
  for (const AptPackage& p : listing.packages.Items) {
    if (p.origin == AptPackage::kProvider) {
      if (a.provided.emplace(PackageNameOf(p.Asked), &p).second) a.virtuals.push_back(p.Asked);
    } else {
      a.asked.emplace(p.Asked, &p);
    }
  }
  return a;
}

// The answer for one operand, or null.
const AptPackage* answerOf(const Answers& a, const NameOperand& op) {
  if (auto found = a.asked.find(op.query); found != a.asked.end()) return found->second;
  // A purely virtual name: its provider stands in its place.
  if (auto found = a.provided.find(PackageNameOf(op.name)); found != a.provided.end()) return found->second;
  return nullptr;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A run's files pinned together: every file read and planned first, then
// each archive group's names listed once for all its files, and its
// closures started side by side across them.
class Pinning {
 public:
  Pinning(Executor& executor, RunRoots& roots, const PinOptions& options, std::vector<FileRun>& files)
      : primed_(executor), executor_(primed_), roots_(roots), options_(options), files_(files), queue_(files.size()) {}

  void Run() {
    for (size_t f = 0; f < files_.size(); ++f)
      if (!files_[f].failure) plan(f);
    makeRoots();
    primeListings();
    for (auto& [key, parts] : groups_) pinGroup(key, parts);
    for (size_t f = 0; f < files_.size(); ++f) {
      if (files_[f].failure) continue;
      warnUnreadTo(f, SIZE_MAX, nullptr);
      for (const std::string& w : files_[f].live) say(f, w, false);
      queue_.Done(f);
    }
  }

  // A file that cannot be read: it fails before anything of the run.
  void Unread(size_t f, Failure failure) { fail(f, std::move(failure)); }

 private:
  bool alive(size_t f) const { return !files_[f].failure; }
  void say(size_t f, const std::string& w, bool unpinned) {
    queue_.Say(f, w);
    if (unpinned) files_[f].out.unpinned.push_back(w);
  }
  void fail(size_t f, Failure failure) {
    files_[f].failure = std::move(failure);
    queue_.Done(f);
  }

  // The places that cannot be pinned up to line, in the order of their
  // lines: into a plan's warnings, or (plan null) said now.
  void warnUnreadTo(size_t f, size_t line, GroupPart* plan) {
    FileRun& run = files_[f];
    const std::vector<DockerUnread>& unread = run.reading.unread;
    for (; run.unreadShown < unread.size() && unread[run.unreadShown].line <= line; ++run.unreadShown) {
      std::string w = located(run.file, unread[run.unreadShown].line, unreadText(unread[run.unreadShown]));
      if (plan != nullptr) {
        plan->said.push_back({std::move(w), true});
      } else {
        say(f, w, true);
      }
    }
  }

  void plan(size_t f);
  void planOperands(GroupPart& part);
  void pinGroup(const GroupKey& key, std::vector<GroupPart>& parts);
  const Expected<ArchiveRequest>& requestOf(const GroupKey& key);
  std::vector<std::string> listingQueries(const std::vector<const GroupPart*>& parts, const std::string& release,
                                          std::vector<std::vector<const NameOperand*>>* ops) const;
  void makeRoots();
  void primeListings();
  void listRelease(const std::vector<GroupPart*>& parts, const std::string& release,
                   std::optional<std::set<std::string>>& archs);
  bool settle(const GroupPart& part, const std::vector<const NameOperand*>& ops, const std::vector<std::string>& lines,
              std::optional<std::set<std::string>>& archs);
  void handOut(const std::vector<GroupPart*>& parts, const std::string& release, const AptListing& listing);
  void hand(const GroupPart& part, const std::string& release, const Answers& answers,
            const std::map<std::string, std::vector<std::string>, std::less<>>& providers);
  void closures(const std::vector<GroupPart*>& parts);

  // The operands of one release of a part.
  std::vector<const NameOperand*> opsOf(const GroupPart& part, const std::string& release) const {
    std::vector<const NameOperand*> ops;
    const FileRun& run = files_[part.file];
    for (const NameOperand& op : part.operands)
      // cppcheck-suppress containerOutOfBounds ; every operand came from one of reading.installs
      if (run.reading.installs[op.install].targetRelease == release) ops.push_back(&op);
    return ops;
  }

  // The releases the parts list, in the order met, part by part: one
  // listing each.
  template <typename Part>
  static std::vector<std::string> releasesOf(const std::vector<Part*>& parts) {
    std::vector<std::string> releases;
    for (const Part* part : parts)
      for (const std::string& r : part->releases)
        if (std::find(releases.begin(), releases.end(), r) == releases.end()) releases.push_back(r);
    return releases;
  }
  // The parts a listing of release asks for: those of its files still alive
  // that have installs of it.
  template <typename Part>
  std::vector<Part*> listedIn(const std::vector<Part*>& parts, const std::string& release) const {
    std::vector<Part*> listed;
    for (Part* part : parts)
      if (alive(part->file) && std::find(part->releases.begin(), part->releases.end(), release) != part->releases.end())
        listed.push_back(part);
    return listed;
  }

  PrimedExecutor primed_;
  Executor& executor_;  // primed_
  RunRoots& roots_;
  const PinOptions& options_;
  std::vector<FileRun>& files_;
  WarningQueue queue_;
  std::optional<std::vector<std::string>> hostArchs_;  // the machine's architectures, once asked
  // Each archive's parts, the machine's first, each archive's in the order of the files.
  std::map<GroupKey, std::vector<GroupPart>> groups_;
  // The root request of each group of another archive, once worked out.
  std::map<GroupKey, Expected<ArchiveRequest>> requests_;
};

void Pinning::plan(size_t f) {
  FileRun& run = files_[f];
  const std::string& file = run.file;
  const std::string_view text = run.text;
  run.reading = ReadDockerfile(text);
  const DockerfileReading& reading = run.reading;
  if (reading.error) return fail(f, FailLine(located(file, reading.error->line, reading.error->message)).error());
  run.stages = ReadDockerStages(text, reading);
  const DockerStages& stages = run.stages;
  if (stages.error) return fail(f, FailLine(located(file, stages.error->line, stages.error->message)).error());
  if (reading.installs.empty() && reading.unread.empty())
    say(f, Sprintf("%s: no apt-get, apt or aptitude install command; nothing to pin", file), false);

  FilePins& out = run.out;
  out.pins.resize(reading.installs.size());
  out.added.resize(reading.installs.size());
  out.changes.resize(reading.installs.size());
  // -release names the release of every stage: a base whose release cannot
  // be told is then no longer in doubt, nor an alias's reading.
  const std::optional<Release> flagRelease = options_.release.empty() ? std::nullopt : FindRelease(options_.release);
  for (const StageNotice& notice : stages.notices) {
    if (flagRelease && (notice.kind == StageNotice::kAlias || notice.kind == StageNotice::kUnknownBase)) continue;
    say(f, located(file, notice.line, notice.text), notice.unpinned);
  }

  // Each stage's archive; the installs grouped by it, the machine's first.
  run.stageOf.assign(reading.installs.size(), 0);
  std::map<GroupKey, std::vector<size_t>> groups;
  const bool minimalClosure = options_.closure && !options_.installedHere;
  std::set<size_t> moved;  // the stamps' bytes moved to -snapshot's stamp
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
    if (!options_.archs.empty()) {
      native = options_.archs.front();
      added.assign(options_.archs.begin() + 1, options_.archs.end());
    }
    GroupKey key{false, distribution, release, native, added, snapshot};
    // Neither release nor architectures nor a snapshot named: the machine's apt.
    if (distribution.empty()) return native.empty() && added.empty() && snapshot.empty() ? GroupKey{} : key;
    // -release and -arch ask for the archive itself, not this machine's apt.
    bool own = distribution == options_.machine.distribution && release == options_.machine.release &&
               snapshot.empty() && !flagRelease && options_.archs.empty();
    if (own && (!native.empty() || !added.empty())) {
      // Named architectures are the machine's own when its apt has them,
      // with the same native one: apt-config says, once.
      Expected<std::vector<std::string>> archs = machineArchs(executor_, hostArchs_);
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
    for (size_t i : stage.installs) run.stageOf[i] = s;
    // Every stamp the file names moves, also one of a stage that installs
    // nothing; a stage whose stamp cannot be moved stays at its own.
    bool movable = true;
    if (!options_.snapshot.empty()) {
      for (const StageStamp& stamp : stage.stamps) {
        if (stamp.begin == stamp.end) {
          movable = false;
          continue;
        }
        if (moved.insert(stamp.begin).second) out.extra.push_back({stamp.begin, stamp.end, options_.snapshot});
      }
    }
    if (stage.installs.empty()) continue;
    std::string snapshot = stage.archive.snapshot;
    if (!options_.snapshot.empty() && movable) {
      snapshot = options_.snapshot;
    } else if (!options_.snapshot.empty()) {
      say(f,
          located(file, stage.stamps.front().line,
                  Sprintf("the stamp %s is not written out in the file and cannot be moved to %s; "
                          "this stage stays at it",
                          stage.archive.snapshot, options_.snapshot)),
          false);
    }
    // Pinned at the stamp, but built from the live archive: said once the
    // pins are made.
    if (stage.stamps.empty() && !options_.snapshot.empty()) {
      const size_t line = stage.line != 0 ? stage.line : reading.installs[stage.installs.front()].line;
      run.live.push_back(located(file, line,
                                 Sprintf("this stage names no snapshot: it is pinned at %s, but it installs from the "
                                         "live archive, and its pins will vanish from it as the archive moves on",
                                         options_.snapshot)));
    }
    Expected<GroupKey> key = keyOf(stage.line != 0 || !stage.image.empty() ? &stage : nullptr, snapshot);
    if (!key) return fail(f, std::move(key).error());
    std::vector<size_t>& group = groups[*key];
    group.insert(group.end(), stage.installs.begin(), stage.installs.end());
  }
  // The installs of a file without stages (a fragment): the flags' archive, else the machine's.
  if (stages.stages.empty() && !reading.installs.empty()) {
    Expected<GroupKey> key = keyOf(nullptr, options_.snapshot);
    if (!key) return fail(f, std::move(key).error());
    std::vector<size_t>& group = groups[*key];
    for (size_t i = 0; i < reading.installs.size(); ++i) group.push_back(i);
  }

  // The file's parts in the order its groups are pinned; one that cannot be
  // pinned is the file's last, as its failure ends the file there.
  for (auto& [key, installs] : groups) {
    std::sort(installs.begin(), installs.end());
    GroupPart part;
    part.file = f;
    part.installs = std::move(installs);
    if (Expected<void> one = roots_.Answering(describe(key)); !one) {
      part.blocked = FailLine(located(file, reading.installs[part.installs.front()].line, one.error().message)).error();
    } else {
      planOperands(part);
    }
    const bool last = part.blocked || part.failure;
    groups_[key].push_back(std::move(part));
    if (last) break;
  }
}

// The operands that name packages, by target release; a name from an ARG's
// or ENV's default stands as an operand of its own, at its bytes there.
void Pinning::planOperands(GroupPart& part) {
  const FileRun& run = files_[part.file];
  const std::string& file = run.file;
  const std::string_view text = run.text;
  const DockerfileReading& reading = run.reading;
  const DockerStages& stages = run.stages;
  const auto warnUnpinned = [&](size_t line, const std::string& message) {
    part.said.push_back({located(file, line, message), true});
  };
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
    if (std::find(part.releases.begin(), part.releases.end(), install.targetRelease) == part.releases.end())
      part.releases.push_back(install.targetRelease);
    part.operands.push_back(std::move(no));
    return {};
  };
  for (size_t i : part.installs) {
    const DockerInstall& install = reading.installs[i];
    const DockerStage& stage = stages.stages[run.stageOf[i]];
    for (size_t k = 0; k < install.operands.size(); ++k) {
      const DockerOperand& op = install.operands[k];
      const std::string_view written = text.substr(op.begin, op.end - op.begin);
      warnUnreadTo(part.file, op.line, &part);
      if (op.kind == DockerOperand::kName) {
        if (Expected<void> added = addName(i, op); !added) {
          part.failure = std::move(added).error();
          return;
        }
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
        for (const DockerOperand& name : variable->names) {
          if (Expected<void> added = addName(i, name); !added) {
            part.failure = std::move(added).error();
            return;
          }
        }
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
  warnUnreadTo(part.file, SIZE_MAX, &part);
}

// Whether the group names a release that no archive is known for.
bool unknownRelease(const GroupKey& key) {
  return !key.machineLists && !key.release.empty() && !FindRelease(key.release);
}

// The root that a group of another archive than the machine's (and of a
// known release) needs, worked out once; a failure is the machine's
// architectures'.
const Expected<ArchiveRequest>& Pinning::requestOf(const GroupKey& key) {
  if (auto known = requests_.find(key); known != requests_.end()) return known->second;
  const auto keep = [&](Expected<ArchiveRequest> r) -> const Expected<ArchiveRequest>& {
    return requests_.emplace(key, std::move(r)).first->second;
  };
  ArchiveRequest request;
  request.machineLists = key.machineLists;
  if (!key.machineLists) request.release = FindRelease(key.release);
  if (!key.native.empty() || !key.added.empty()) {
    if (!key.native.empty()) {
      request.archs.push_back(key.native);
    } else {
      Expected<std::vector<std::string>> archs = machineArchs(executor_, hostArchs_);
      if (!archs) return keep(Unexpected(std::move(archs).error()));
      request.archs.push_back(archs->front());
    }
    for (const std::string& arch : key.added)
      if (std::find(request.archs.begin(), request.archs.end(), arch) == request.archs.end())
        request.archs.push_back(arch);
  }
  request.stamp = key.snapshot;
  return keep(std::move(request));
}

// The roots of every group that needs one, made side by side before the
// first group is pinned: the archives' updates overlap.
void Pinning::makeRoots() {
  std::vector<ArchiveRequest> requests;
  for (const auto& [key, parts] : groups_) {
    if (key.machine || unknownRelease(key)) continue;
    const bool wanted = std::any_of(parts.begin(), parts.end(), [](const GroupPart& p) { return !p.blocked; });
    if (!wanted) continue;
    if (const Expected<ArchiveRequest>& request = requestOf(key)) requests.push_back(*request);
  }
  if (requests.size() > 1) roots_.MakeAhead(executor_, requests);
}

// With groups of several archives, the first listing of each of their
// releases is run ahead, all side by side, as pinGroup would ask for it:
// the names of every part of the release that can be listed, in order.
void Pinning::primeListings() {
  if (!roots_.Live() || groups_.size() < 2) return;
  std::vector<ConfiguredCommand> listings;
  for (const auto& [key, parts] : groups_) {
    std::string config;
    if (!key.machine) {
      if (unknownRelease(key)) continue;
      const Expected<ArchiveRequest>& request = requestOf(key);
      if (!request) continue;
      std::optional<std::string> made = roots_.ConfigOf(*request);
      if (!made) continue;
      config = std::move(*made);
    }
    std::vector<const GroupPart*> live;
    for (const GroupPart& part : parts)
      if (alive(part.file) && !part.blocked && !part.failure) live.push_back(&part);
    for (const std::string& release : releasesOf(live)) {
      const std::vector<std::string> queries = listingQueries(listedIn(live, release), release, nullptr);
      if (!queries.empty()) listings.push_back({config, ShowCommand(queries)});
    }
  }
  if (listings.size() > 1) primed_.Prime(listings);
}

// Pins the parts of one archive, on the apt the executor answers from once
// the archive's root (if any) is in use.
void Pinning::pinGroup(const GroupKey& key, std::vector<GroupPart>& parts) {
  std::vector<GroupPart*> members;
  for (GroupPart& part : parts) {
    if (!alive(part.file)) continue;
    if (part.blocked) {
      fail(part.file, std::move(*part.blocked));
      continue;
    }
    members.push_back(&part);
  }
  if (members.empty()) return;
  const auto firstLine = [&](const GroupPart& part) {
    return files_[part.file].reading.installs[part.installs.front()].line;
  };
  if (!key.machine) {
    if (unknownRelease(key)) {
      for (GroupPart* part : members)
        fail(part->file, FailLine(located(files_[part->file].file, firstLine(*part),
                                          Sprintf("no archive is known for release %s", key.release)))
                             .error());
      return;
    }
    const Expected<ArchiveRequest>& request = requestOf(key);
    if (!request) {
      for (GroupPart* part : members) fail(part->file, request.error());
      return;
    }
    // Made at the first stage of its archive (or ahead, with the others),
    // and the children pointed at it.
    Expected<std::string> root = roots_.Use(executor_, *request);
    if (!root) {
      // A root that cannot be made is the first install's failure that needs it.
      for (GroupPart* part : members) {
        Failure failure = root.error();
        failure.message = located(files_[part->file].file, firstLine(*part), failure.message);
        fail(part->file, std::move(failure));
      }
      executor_.UseAptConfig("");
      return;
    }
  }

  // Each file's warnings of its operands, then its names listed with the
  // other files' of their release.
  std::vector<GroupPart*> live;
  for (GroupPart* part : members) {
    for (const Said& s : part->said) say(part->file, s.text, s.unpinned);
    if (part->failure) {
      fail(part->file, std::move(*part->failure));
      continue;
    }
    live.push_back(part);
  }
  std::optional<std::set<std::string>> archs;  // dpkg's, for the hint of a problem, once asked
  for (const std::string& release : releasesOf(live)) {
    // A file that failed in an earlier release's listing is listed no more.
    const std::vector<GroupPart*> listed = listedIn(live, release);
    if (!listed.empty()) listRelease(listed, release, archs);
  }
  if (options_.closure) closures(live);
  // The machine's apt again, for the next group and every later command.
  if (!key.machine) executor_.UseAptConfig("");
}

// The problems that concern part (lines: of one failed listing, else of
// one answer), placed in its file; false when they fail it.
bool Pinning::settle(const GroupPart& part, const std::vector<const NameOperand*>& ops,
                     const std::vector<std::string>& lines, std::optional<std::set<std::string>>& archs) {
  const FileRun& run = files_[part.file];
  // A name that only a source the stage adds can deliver is no problem
  // of the archive's: it is warned of when the pins are handed out.
  std::string problems;
  for (std::string_view line : lines) {
    const bool added = std::any_of(ops.begin(), ops.end(), [&](const NameOperand* op) {
      return unknownName(line, *op) && addedSourceBefore(run.stages.stages[run.stageOf[op->install]],
                                                         run.reading.installs[op->install].line) != nullptr;
    });
    if (added) continue;
    if (!problems.empty()) problems.push_back('\n');
    problems += line;
  }
  if (problems.empty()) return true;
  auto hint = [&](std::string_view line) { return architectureHint(executor_, line, archs); };
  fail(part.file, FailLine(locateProblems(run.file, problems, ops, hint)).error());
  return false;
}

// The names one listing of a release asks for the parts: each part's
// operands of that release in order, the first of each query only; with
// ops, each part's operands too.
std::vector<std::string> Pinning::listingQueries(const std::vector<const GroupPart*>& parts, const std::string& release,
                                                 std::vector<std::vector<const NameOperand*>>* ops) const {
  std::vector<std::string> queries;
  std::set<std::string, std::less<>> met;
  for (const GroupPart* part : parts) {
    std::vector<const NameOperand*> own = opsOf(*part, release);
    for (const NameOperand* op : own)
      if (met.insert(op->query).second) queries.push_back(op->query);
    if (ops != nullptr) ops->push_back(std::move(own));
  }
  return queries;
}

// Lists the names of one release of the parts in one apt-cache run. Each
// problem of the answer goes to the parts whose operands it speaks of, in
// the order of their own names; the parts it spares are listed again
// together, as apt's answer to them, with problems elsewhere, is not whole
// (no account of every name, no provider's version checked). A problem
// that speaks of no part's operand, or a listing that failed otherwise,
// cannot be placed: then each part is listed alone.
void Pinning::listRelease(const std::vector<GroupPart*>& parts, const std::string& release,
                          std::optional<std::set<std::string>>& archs) {
  std::vector<std::vector<const NameOperand*>> ops;
  const std::vector<std::string> queries =
      listingQueries(std::vector<const GroupPart*>(parts.begin(), parts.end()), release, &ops);
  const bool alone = parts.size() == 1;
  const auto eachAlone = [&] {
    for (GroupPart* part : parts)
      if (alive(part->file)) listRelease({part}, release, archs);
  };
  // Each part's lines of problems, in the order of its operands; false when
  // one speaks of no part's.
  std::vector<std::vector<std::string>> own(parts.size());
  const auto placed = [&](const std::vector<std::string_view>& problems) {
    if (alone) {
      own[0].assign(problems.begin(), problems.end());
      return true;
    }
    // Each part's share of each problem: the lines that speak of its
    // operands, in the order of its operands, as apt would have answered
    // its names alone; the shares in the order of the operands they speak of.
    std::vector<std::vector<std::pair<size_t, std::string>>> ranked(parts.size());
    for (std::string_view problem : problems) {
      std::vector<std::vector<std::pair<size_t, std::string_view>>> share(parts.size());
      for (std::string_view line : linesOf(problem)) {
        bool anyone = false;
        for (size_t p = 0; p < parts.size(); ++p) {
          const auto k =
              std::find_if(ops[p].begin(), ops[p].end(), [&](const NameOperand* op) { return mentions(line, *op); });
          if (k == ops[p].end()) continue;
          share[p].push_back({static_cast<size_t>(k - ops[p].begin()), line});
          anyone = true;
        }
        if (!anyone) return false;
      }
      for (size_t p = 0; p < parts.size(); ++p) {
        if (share[p].empty()) continue;
        std::stable_sort(share[p].begin(), share[p].end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text;
        for (const auto& [k, line] : share[p]) {
          if (!text.empty()) text.push_back('\n');
          text += line;
        }
        ranked[p].push_back({share[p].front().first, std::move(text)});
      }
    }
    for (size_t p = 0; p < parts.size(); ++p) {
      std::stable_sort(ranked[p].begin(), ranked[p].end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [k, text] : ranked[p]) own[p].push_back(std::move(text));
    }
    return true;
  };

  ListingWatch watch(executor_);
  Expected<AptListing> listing = ListAptPackages(watch, queries);
  if (!listing) {
    // apt fails when it finds no name at all: its notices are the report.
    const Execution* failed = watch.Failed();
    const std::string notFound = failed != nullptr ? notFoundProblems(failed->CombinedOut) : "";
    if (notFound.empty()) {
      if (!alone) return eachAlone();
      return fail(parts[0]->file,
                  locateFailure(files_[parts[0]->file].file, std::move(listing).error(), ops[0]).error());
    }
    if (!placed(linesOf(notFound))) return eachAlone();
    // A part whose every name is the added sources' goes on with none listed.
    std::vector<GroupPart*> spared;
    for (size_t p = 0; p < parts.size(); ++p)
      if (settle(*parts[p], ops[p], own[p], archs)) spared.push_back(parts[p]);
    if (!spared.empty()) handOut(spared, release, AptListing{});
    return;
  }
  std::vector<GroupPart*> answered, again;
  if (listing->problems.Empty()) {
    answered = parts;
  } else {
    if (!placed(listing->problems.Texts())) return eachAlone();
    for (size_t p = 0; p < parts.size(); ++p) {
      if (own[p].empty()) {
        again.push_back(parts[p]);
      } else if (settle(*parts[p], ops[p], own[p], archs)) {
        answered.push_back(parts[p]);
      }
    }
  }
  if (!answered.empty()) handOut(answered, release, *listing);
  if (!again.empty()) listRelease(again, release, archs);
}

// Hands the parts' operands of one release their pins from one listing.
void Pinning::handOut(const std::vector<GroupPart*>& parts, const std::string& release, const AptListing& listing) {
  const Answers answers = answersOf(listing);
  // Every provider of each virtual name replaced, for its notice.
  std::map<std::string, std::vector<std::string>, std::less<>> providers;
  std::vector<GroupPart*> handed = parts;
  if (!answers.virtuals.empty()) {
    const Command c = ProvidersCommand(answers.virtuals);
    Expected<ExecutionPtr> ran = ExecSuccessful(executor_, c.name, c.args);
    if (ran) {
      providers = ReadReverseProvides((*ran)->CombinedOut);
    } else {
      // The failure of the parts that have a virtual name.
      handed.clear();
      for (GroupPart* part : parts) {
        const std::vector<const NameOperand*> ops = opsOf(*part, release);
        const bool provided = std::any_of(ops.begin(), ops.end(), [&](const NameOperand* op) {
          return answers.asked.count(op->query) == 0 && answers.provided.count(PackageNameOf(op->name)) != 0;
        });
        if (provided) {
          fail(part->file, locateFailure(files_[part->file].file, ran.error(), ops).error());
        } else {
          handed.push_back(part);
        }
      }
    }
  }
  for (GroupPart* part : handed) hand(*part, release, answers, providers);
}

void Pinning::hand(const GroupPart& part, const std::string& release, const Answers& answers,
                   const std::map<std::string, std::vector<std::string>, std::less<>>& providers) {
  FileRun& run = files_[part.file];
  const std::string& file = run.file;
  for (const NameOperand* op : opsOf(part, release)) {
    const AptPackage* found = answerOf(answers, *op);
    const StageSource* source =
        addedSourceBefore(run.stages.stages[run.stageOf[op->install]], run.reading.installs[op->install].line);
    if (found == nullptr && source != nullptr) {
      say(part.file,
          located(file, op->line,
                  Sprintf("%s: from the source the file adds at %s:%d: not pinned", op->name, file, source->line)),
          true);
      continue;
    }
    if (found == nullptr) {
      return fail(
          part.file,
          FailLine(located(file, op->line, Sprintf("apt-cache gave no version for package '%s'", op->query))).error());
    }
    const AptPackage& answer = *found;
    if (source != nullptr) {
      say(part.file,
          located(file, op->line,
                  Sprintf("%s: the source the file adds at %s:%d may carry it too, and apt installs "
                          "the newer version: the pin to the archive's holds only if that source "
                          "has none newer",
                          op->name, file, source->line)),
          true);
    }
    // A pin no archive can deliver would break the image's build.
    if (answer.InstalledOnly) say(part.file, located(file, op->line, InstalledOnlyWarning(answer)), false);
    AptPackage pin{answer.Name, answer.Version, std::string(ArchOf(op->name))};
    pin.origin = answer.origin;
    pin.Asked = answer.Asked;
    if (pin.origin == AptPackage::kProvider) {
      auto all = providers.find(pin.Asked);
      say(part.file,
          located(file, op->line,
                  providerNotice(pin, all == providers.end() ? std::vector<std::string>() : all->second)),
          false);
    }
    FilePins& out = run.out;
    if (op->operand->word != pin.Pinned()) out.changes[op->install].push_back(PinChange{op->line, pin, op->version});
    out.pins[op->install].push_back(OperandPin{op->operand, std::move(pin)});
  }
}

// Each install's simulation, every file's of the group hinted at once so
// that they run side by side, and asked for in the order of the files.
void Pinning::closures(const std::vector<GroupPart*>& parts) {
  struct Asked {
    size_t file;
    size_t install;
    Command command;
  };
  std::vector<Asked> asked;
  for (const GroupPart* part : parts) {
    if (!alive(part->file)) continue;
    const FileRun& run = files_[part->file];
    for (size_t i : part->installs)
      if (!run.out.pins[i].empty())
        asked.push_back({part->file, i, simulateCommand(run.reading.installs[i], run.out.pins[i])});
  }
  const auto hintFrom = [&](size_t from) {
    std::vector<Command> commands;
    for (size_t c = from; c < asked.size(); ++c)
      if (alive(asked[c].file)) commands.push_back(asked[c].command);
    if (commands.size() > 1) executor_.Prefetch(commands);
  };
  hintFrom(0);
  for (size_t c = 0; c < asked.size(); ++c) {
    const size_t f = asked[c].file;
    if (!alive(f)) continue;
    FileRun& run = files_[f];
    const DockerInstall& install = run.reading.installs[asked[c].install];
    Expected<ExecutionPtr> ran = executor_.Exec(asked[c].command.name, asked[c].command.args);
    Expected<std::vector<AptPackage>> more =
        ran ? closureAdditions(**ran, run.file, install, run.out.pins[asked[c].install])
            : Expected<std::vector<AptPackage>>(
                  Unexpected(Failure{located(run.file, install.line, ran.error().message), ran.error().line}));
    if (!more) {
      fail(f, std::move(more).error());
      // The file's later simulations are not asked for: the others' are hinted again.
      executor_.DropPrefetched();
      hintFrom(c + 1);
      continue;
    }
    for (const AptPackage& pin : *more) run.out.changes[asked[c].install].push_back(PinChange{install.line, pin, {}});
    run.out.added[asked[c].install] = std::move(*more);
  }
}

// The pinned text of a file that came through.
PinnedText pinnedText(FileRun& run) {
  std::vector<Replacement> replacements = std::move(run.out.extra);
  for (size_t i = 0; i < run.reading.installs.size(); ++i) {
    std::vector<Replacement> r = PinReplacements(run.text, run.reading.installs[i], run.out.pins[i], run.out.added[i]);
    replacements.insert(replacements.end(), r.begin(), r.end());
  }
  PinnedText pinned;
  pinned.text = ApplyReplacements(run.text, std::move(replacements));
  for (std::vector<PinChange>& of : run.out.changes)
    pinned.changes.insert(pinned.changes.end(), std::make_move_iterator(of.begin()), std::make_move_iterator(of.end()));
  pinned.unpinned = std::move(run.out.unpinned);
  return pinned;
}

}  // namespace

Expected<PinnedText> PinDockerfile(Executor& executor, RunRoots& roots, const std::string& file, std::string_view text,
                                   const PinOptions& options) {
  std::vector<FileRun> files(1);
  files[0].file = file;
  files[0].text = text;
  Pinning(executor, roots, options, files).Run();
  if (files[0].failure) return Unexpected(std::move(*files[0].failure));
  return pinnedText(files[0]);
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
  RunRoots roots(request.options.live);  // shared by the files' stages of one archive
  // Every file read first, then all pinned together.
  std::vector<FileRun> files(request.files.size());
  std::vector<FileText> before(request.files.size());
  std::vector<std::optional<Failure>> unread(request.files.size());
  for (size_t f = 0; f < request.files.size(); ++f) {
    files[f].file = request.files[f];
    Expected<FileText> read = ReadWholeFile(request.files[f]);
    if (!read) {
      unread[f] = std::move(read).error();
      continue;
    }
    before[f] = std::move(*read);
    files[f].text = before[f].text;
  }
  Pinning pinning(executor, roots, request.options, files);
  for (size_t f = 0; f < files.size(); ++f)
    if (unread[f]) pinning.Unread(f, std::move(*unread[f]));
  pinning.Run();

  // Every file that fails is reported, one after another.
  std::optional<Failure> failures;
  for (const FileRun& run : files) {
    if (!run.failure) continue;
    Failure f = *run.failure;
    if (!failures) {
      failures = std::move(f);
      continue;
    }
    if (!failures->message.ends_with('\n')) failures->message.push_back('\n');
    failures->message += f.message;
    failures->line = f.line;
  }
  if (failures) return Unexpected(std::move(*failures));
  PinOutput out;
  std::vector<std::string> unpinned;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = request.files[i];
    PinnedText pinned = pinnedText(files[i]);
    unpinned.insert(unpinned.end(), pinned.unpinned.begin(), pinned.unpinned.end());
    switch (request.mode) {
      case PinRequest::kPrint:
        out.text += pinned.text;
        break;
      case PinRequest::kWrite:
        if (before[i].text != pinned.text) out.rewrites.push_back({std::move(before[i]), std::move(pinned.text)});
        break;
      case PinRequest::kCheck:
        if (before[i].text != pinned.text) {
          out.status = kPinsStale;
          for (const PinChange& change : pinned.changes) out.rows.push_back(ChangeRow(file, change));
          out.text += UnifiedDiff(file, before[i].text, pinned.text);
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
