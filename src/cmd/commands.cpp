#include "commands.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "apt.h"
#include "archive.h"
#include "format.h"
#include "install.h"
#include "names.h"
#include "pin_dockerfile.h"
#include "warning.h"

namespace brimlet {

namespace {

Expected<CommandOutput> packageLine(Expected<AptPackages> pkgs) {
  if (!pkgs) return Unexpected(std::move(pkgs).error());
  return CommandOutput{{}, pkgs->Serialize() + "\n", {}, 0, "the package list"};
}

// A package name never begins with '-'; one that is a flag says where flags go.
std::string dashHint(std::string_view name) { return FlagHint(name); }

// The architecture apt installs for: -arch's first, else this machine's.
std::string_view nativeArch(const Flags& flags) {
  return flags.archs.empty() ? BuiltArchitecture() : std::string_view(flags.archs.front());
}

Expected<CommandOutput> runNormalizedList(Executor& executor, const Flags& flags,
                                          const std::vector<std::string>& names) {
  // Checked before anything runs: apt reads some names as options or patterns.
  if (auto checked = CheckNames(names, dashHint, nativeArch(flags)); !checked)
    return Unexpected(std::move(checked).error());
  return packageLine(GetAptPackages(executor, names));
}

Expected<CommandOutput> runInstallList(Executor& executor, const Flags& flags, const std::vector<std::string>& names) {
  if (auto checked = CheckNames(names, dashHint, nativeArch(flags)); !checked)
    return Unexpected(std::move(checked).error());
  return packageLine(GetInstallList(executor, names, flags.noInstallRecommends));
}

Expected<CommandOutput> runPinDockerfile(Executor& executor, const Flags& flags,
                                         const std::vector<std::string>& files) {
  // A file name that is one of the flags is a flag given too late, more
  // likely than a file of that name, which ./NAME still reaches.
  for (const std::string& file : files) {
    if (std::string hint = FlagHint(file); !hint.empty())
      return FailLine(
          Sprintf("File name '%s' begins with '-': write ./%s for a file of that name.%s", file, file, hint));
  }
  PinRequest request;
  request.mode = flags.write ? PinRequest::kWrite : flags.check ? PinRequest::kCheck : PinRequest::kPrint;
  request.options.closure = flags.closure;
  request.options.installedHere = flags.installedHere;
  request.strict = flags.strict;
  request.files = files;
  // Each stage's archive is the file's to say; the flags move its stamps
  // and stand in for a base whose release cannot be told.
  Expected<std::optional<ArchiveRequest>> archive =
      ReadArchiveRequest(flags.release, flags.archs, flags.snapshot, std::time(nullptr));
  if (!archive) return Unexpected(std::move(archive).error());
  if (*archive) {
    request.options.snapshot = (*archive)->stamp;
    if ((*archive)->stampIsNow && flags.replayFilename.empty()) Warn("-snapshot now is " + (*archive)->stamp);
    if ((*archive)->release) request.options.release = (*archive)->release->codename;
    request.options.archs = (*archive)->archs;
  }
  request.options.machine = ThisMachineRelease();
  request.options.live = flags.replayFilename.empty();
  if (request.mode == PinRequest::kPrint && request.files.size() > 1)
    return FailLine("pin-dockerfile prints one file; rewrite several with -write or check them with -check.");
  if (request.mode == PinRequest::kWrite && std::find(files.begin(), files.end(), "-") != files.end())
    return FailLine("pin-dockerfile -write cannot rewrite standard input.");
  Expected<PinOutput> pinned = PinDockerfiles(executor, request);
  if (!pinned) return Unexpected(std::move(pinned).error());
  CommandOutput out{{},
                    std::move(pinned->text),
                    std::move(pinned->rows),
                    pinned->status,
                    request.mode == PinRequest::kCheck ? "the diff" : "the pinned Dockerfile"};
  if (!pinned->rewrites.empty()) {
    // Every file or none, each only while it is still as it was read.
    out.commit = [rewrites = std::move(pinned->rewrites)]() { return ReplacePinnedFiles(rewrites); };
  }
  return out;
}

constexpr std::array<std::string_view, 3> kListFlags = {"arch", "release", "snapshot"};
constexpr std::array<std::string_view, 4> kInstallFlags = {"arch", "no-install-recommends", "release", "snapshot"};
constexpr std::array<std::string_view, 8> kPinFlags = {"arch",    "check",    "closure", "installed-here",
                                                       "release", "snapshot", "strict",  "write"};

constexpr std::array kCommandTable = {
    CommandRow{"install-list", "NAME...",
               "Print every package that installing the names would install, at the version apt would take, as "
               "one sorted line.",
               kInstallFlags,
               // The names' show, then apt-get's simulation.
               [](const Flags&, size_t) { return 2; }, runInstallList},
    CommandRow{"normalized-list", "NAME...",
               "Print the concrete package and exact version apt gives for each name, as one sorted line.", kListFlags,
               // The names' show; a virtual name's resolver may follow, which
               // with several names is likely.
               [](const Flags&, size_t names) { return names > 1 ? 2 : 1; }, runNormalizedList},
    CommandRow{"pin-dockerfile", "FILE...",
               "Pin every package the Dockerfiles' apt installs name to the version apt would install; print "
               "the file, or rewrite (-write) or diff (-check) them.",
               kPinFlags,
               // The operands' show; with -closure each install's simulation
               // follows, and with several files (one show for all their
               // names) a virtual name's resolver and its provider's listing
               // likely do.
               [](const Flags& flags, size_t files) { return flags.closure || files > 1 ? 2 : 1; }, runPinDockerfile,
               // Each stage from its own archive.
               true},
};

static_assert(std::is_sorted(kCommandTable.begin(), kCommandTable.end(),
                             [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; }),
              "the usage text lists the commands in byte order of their names");

}  // namespace

std::span<const CommandRow> Commands() { return kCommandTable; }

const CommandRow* FindCommand(std::string_view name) {
  for (const CommandRow& row : kCommandTable)
    if (row.name == name) return &row;
  return nullptr;
}

Expected<void> CheckFlagsApply(const CommandRow& command, const Flags& flags) {
  for (std::string_view flag : flags.given) {
    if (IsGeneralFlag(flag) || std::find(command.flags.begin(), command.flags.end(), flag) != command.flags.end())
      continue;
    std::string owners;
    for (const CommandRow& row : kCommandTable) {
      if (std::find(row.flags.begin(), row.flags.end(), flag) == row.flags.end()) continue;
      if (!owners.empty()) owners += " and ";
      owners += row.name;
    }
    return FailLine(Sprintf("-%s does not apply to %s: it is a flag of %s", flag, command.name, owners));
  }
  return {};
}

std::string CommandList() {
  std::string list = "Commands:\n";
  for (const CommandRow& row : kCommandTable)
    list += Sprintf("  %s %s\n    \t%s\n", row.name, row.operands, row.purpose);
  return list;
}

std::string Usage(std::string_view invocation_path) { return FlagsUsage(invocation_path) + CommandList(); }

}  // namespace brimlet
