#include "apt_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "apt_cache.h"
#include "end_cleanup.h"
#include "fd.h"
#include "format.h"
#include "log.h"
#include "warning.h"

namespace brimlet {

namespace {

constexpr std::string_view kConfigName = "apt.conf";
constexpr std::string_view kCompleteName = "complete";
constexpr std::string_view kIdentityName = "identity";
// What the lists were when the kept minimal set was made from them.
constexpr std::string_view kSignatureName = "lists-signature";
// An entry used this recently is never pruned: another run may be reading it.
constexpr std::time_t kInUseSeconds = 3600;

// --- The roots' directories for the end clean-up, prepared while there is
// time: a run may hold a root per Dockerfile stage's release.
constexpr size_t kEndRoots = 16;
char endDirs[kEndRoots][PATH_MAX] = {};
volatile sig_atomic_t endHasDir[kEndRoots] = {};

void endCleanup() {
  for (size_t i = 0; i < kEndRoots; ++i) {
    if (endHasDir[i] != 0) {
      RemovePrivateDirectory(endDirs[i]);
      endHasDir[i] = 0;
    }
  }
}

bool endCleanupRegistered() {
  static const bool registered = AddEndCleanup(endCleanup);
  return registered;
}

const char* lookupVariable(const char* name) { return std::getenv(name); }

Expected<std::string> readFile(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + path + ": " + ErrnoText(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Writes path whole or not at all: a new file beside it, renamed into place.
Expected<void> replaceFile(const std::string& dir, std::string_view name, std::string_view text) {
  const std::string temporary = "." + std::string(name) + ".new." + std::to_string(getpid());
  const std::string temporaryPath = dir + "/" + temporary;
  // A temporary file a run killed earlier may have left; none is no failure.
  (void)unlink(temporaryPath.c_str());
  if (Expected<void> written = WritePrivateFile(dir, temporary, text); !written) {
    // What was written of it goes; the failure reported is the write's.
    (void)unlink(temporaryPath.c_str());
    return written;
  }
  const std::string path = dir + "/" + std::string(name);
  if (rename(temporaryPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    // The new file goes; the failure reported is the rename's.
    (void)unlink(temporaryPath.c_str());
    return Fail("rename " + path + ": " + ErrnoText(err));
  }
  return {};
}

// A directory of the user's own that no other user can change: made 0700
// when missing, refused when it is a link, another's, or open to writes.
Expected<void> ownDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail("mkdir " + path + ": " + ErrnoText(errno));
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail("lstat " + path + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(path + " is not a directory of this user's alone");
  return {};
}

Expected<void> privateSubdirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0) return Fail("mkdir " + path + ": " + ErrnoText(errno));
  return {};
}

// The machine's sources: its list, then its parts as apt reads them (names
// of letters, digits, _ - . ending in .list or .sources, in order).
std::vector<SourcesFile> machineSources(const MachineApt& machine) {
  std::vector<SourcesFile> files;
  if (Expected<std::string> text = readFile(machine.sourceList)) files.push_back({"sources.list", std::move(*text)});
  std::vector<std::string> names;
  if (DIR* dir = opendir(machine.sourceParts.c_str())) {
    // cppcheck-suppress readdirCalled ; readdir_r is deprecated, and one thread reads this listing
    while (const struct dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      const bool valid = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
      });
      if (valid && (name.ends_with(".list") || name.ends_with(".sources"))) names.emplace_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string parts = machine.sourceParts;
  if (!parts.ends_with('/')) parts += '/';
  for (const std::string& name : names)
    if (Expected<std::string> text = readFile(parts + name)) files.push_back({name, std::move(*text)});
  return files;
}

// The user's cache directory for kept roots, made where it is missing.
Expected<std::string> rootsDirectory(const RootOptions& options) {
  std::string home = options.cacheHome;
  if (home.empty()) {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
      home = xdg;
    } else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] == '/') {
      home = std::string(user) + "/.cache";
    } else {
      return Fail("neither XDG_CACHE_HOME nor HOME is an absolute path");
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) return Fail("mkdir " + home + ": " + ErrnoText(errno));
  for (const std::string& dir : {home + "/brimlet", home + "/brimlet/roots"})
    if (Expected<void> own = ownDirectory(dir); !own) return Unexpected(std::move(own).error());
  return home + "/brimlet/roots";
}

Expected<KeptLists> keptLists(const std::string& roots, std::string_view identity) {
  KeptLists kept;
  kept.entry = roots + "/" + RootKey(identity);
  struct stat st;
  kept.created = lstat(kept.entry.c_str(), &st) != 0;
  if (Expected<void> own = ownDirectory(kept.entry); !own) return Unexpected(std::move(own).error());
  const std::string lists = kept.entry + "/lists";
  for (const std::string& dir : {lists, lists + "/partial"})
    if (Expected<void> own = ownDirectory(dir); !own) return Unexpected(std::move(own).error());
  Expected<std::string> known = readFile(kept.entry + "/" + std::string(kIdentityName));
  if (!known) {
    if (Expected<void> written = replaceFile(kept.entry, kIdentityName, identity); !written)
      return Unexpected(std::move(written).error());
  } else if (*known != identity) {
    return Fail(kept.entry + " holds the lists of other sources");
  }
  kept.complete = access((kept.entry + "/" + std::string(kCompleteName)).c_str(), F_OK) == 0 &&
                  access((kept.entry + "/status").c_str(), F_OK) == 0;
  return kept;
}

// Keeps the kKeptRoots entries used last, and every entry used within the
// last hour (a run beside this one may be reading it); removes the rest.
void pruneRoots(const std::string& roots) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> entries;
  for (const auto& entry : std::filesystem::directory_iterator(roots, ec)) {
    std::error_code timeError;
    auto time = std::filesystem::last_write_time(entry.path() / std::string(kCompleteName), timeError);
    if (timeError) time = std::filesystem::last_write_time(entry.path(), timeError);
    if (timeError) continue;
    entries.emplace_back(time, entry.path());
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto recent = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(kInUseSeconds);
  for (size_t i = kKeptRoots; i < entries.size(); ++i) {
    if (entries[i].first > recent) continue;
    std::error_code removeError;
    std::filesystem::remove_all(entries[i].second, removeError);
    if (removeError) Debug("kept apt lists %s not removed: %s", entries[i].second.string(), removeError.message());
  }
}

// The names, sizes and modification times of the lists: an update that
// changes a list changes its entry here.
std::string listsSignature(const std::string& lists) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(lists, ec)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back(entry.path().filename().string() + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& e : entries) text += e + "\n";
  return text;
}

Unexpected rootFailure(const Failure& f) { return FailLine("Unable to make a private apt root: " + f.message); }

std::string identityOf(const std::vector<std::string>& archs, const std::vector<SourcesFile>& files) {
  std::string identity = "Architectures:";
  for (const std::string& arch : archs) identity += " " + arch;
  identity += "\n";
  for (const SourcesFile& file : files) identity += "\n# " + file.name + "\n" + file.text;
  return identity;
}

}  // namespace

Command MachineAptQuery() {
  return Command{"apt-config",
                 {"dump", "--no-empty", "--format", "%f %v%n", "APT::Architecture", "APT::Architectures", "Dir"}};
}

Command RootUpdateCommand() { return Command{"apt-get", {"--quiet=1", "--error-on=any", "update"}}; }

Command RootAvailableCommand() { return Command{"apt-cache", {"dumpavail"}}; }

AptRoot::AptRoot(std::string dir) : dir_(std::move(dir)) {}

AptRoot::AptRoot(AptRoot&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

AptRoot::~AptRoot() {
  if (dir_.empty()) return;
  RemovePrivateDirectory(dir_.c_str());
  for (size_t i = 0; i < kEndRoots; ++i)
    if (endHasDir[i] != 0 && dir_ == endDirs[i]) endHasDir[i] = 0;
}

Expected<RootInMaking> BeginAptRoot(Executor& executor, const std::optional<ArchiveRequest>& request,
                                    const RootOptions& options) {
  if (!request) return RootInMaking();
  Expected<ArchiveBases> bases = ReadArchiveBases(lookupVariable);
  if (!bases) return Unexpected(std::move(bases).error());

  std::vector<std::string> archs = request->archs;
  std::optional<MachineApt> machine;
  if (archs.empty() || !request->release) {
    const Command query = MachineAptQuery();
    Expected<ExecutionPtr> answer = ExecSuccessful(executor, query.name, query.args);
    if (!answer) return Unexpected(std::move(answer).error());
    machine = ReadMachineApt((*answer)->CombinedOut);
    if (!machine) return FailLine("The machine's apt configuration could not be read from apt-config's answer.");
    if (archs.empty()) archs = machine->archs;
  }
  // The stamp that "now" stood for, to pin against again.
  if (request->stampIsNow && options.live) Warn("-snapshot now is " + request->stamp);

  const Command update = RootUpdateCommand();
  if (!options.live) {
    // A recording made with kept lists holds no update: then there is none to answer.
    Expected<ExecutionPtr> updated = executor.Exec(update.name, update.args);
    if (updated)
      if (std::optional<std::string> err = (*updated)->Error()) return Fail(std::move(*err));
    return RootInMaking();
  }

  // The root's sources.
  std::vector<SourcesFile> files;
  if (request->release) {
    const Keyring keyring = ArchiveKeyring(request->release->distribution);
    if (NeedsKeyring(*request->release, archs, *bases) && access(keyring.path.c_str(), R_OK) != 0)
      return FailLine(Sprintf("The archive keyring %s is missing (%s): install the package %s.", keyring.path,
                              ErrnoText(errno), keyring.package));
    files.push_back({"sources.list", ReleaseSources(*request->release, archs, request->stamp, *bases, keyring.path)});
  } else {
    files = machineSources(*machine);
    if (!request->stamp.empty()) {
      SnapshotSources moved = SnapshotMachineSources(files, request->stamp, *bases);
      for (const std::string& warning : moved.warnings) Warn(warning);
      files = std::move(moved.files);
    }
  }

  // The root's directory.
  size_t slot = 0;
  while (slot < kEndRoots && endHasDir[slot] != 0) ++slot;
  if (!endCleanupRegistered() || slot == kEndRoots) return FailLine("No end clean-up is left for a private apt root.");
  const char* tmp = std::getenv("TMPDIR");
  // Never where another user could put a directory of theirs in its place:
  // apt, run as this user, would take its configuration from there.
  Expected<std::string> safe = SafeBase(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (!safe) return FailLine("Unable to make a private apt root: " + safe.error().message);
  Expected<std::string> made = MakePrivateDirectory(*safe);
  if (!made) return FailLine("Unable to make a private apt root: " + made.error().message);
  if (made->size() >= sizeof endDirs[slot]) {
    RemovePrivateDirectory(made->c_str());
    return FailLine("Unable to make a private apt root: " + *made + ": " + ErrnoText(ENAMETOOLONG));
  }
  std::memcpy(endDirs[slot], made->c_str(), made->size() + 1);
  endHasDir[slot] = 1;
  RootInMaking making;
  making.root_.emplace(std::move(*made));
  making.native_ = archs.front();
  const std::string& dir = making.root_->Directory();
  // Its own (empty) configuration and preference parts, which apt warns of
  // in every answer when they are missing.
  for (const std::string& sub :
       {dir + "/sources.list.d", dir + "/etc", dir + "/etc/apt.conf.d", dir + "/etc/preferences.d", dir + "/cache",
        dir + "/cache/archives", dir + "/cache/archives/partial", dir + "/lists", dir + "/lists/partial"})
    if (Expected<void> madeDir = privateSubdirectory(sub); !madeDir) return rootFailure(madeDir.error());
  for (const SourcesFile& file : files) {
    Expected<void> written = file.name == "sources.list"
                                 ? WritePrivateFile(dir, file.name, file.text)
                                 : WritePrivateFile(dir + "/sources.list.d", file.name, file.text);
    if (!written) return rootFailure(written.error());
  }
  if (Expected<void> written = WritePrivateFile(dir, "status", ""); !written) return rootFailure(written.error());

  // The machine's own lists, read where they are: nothing to fetch or keep.
  if (request->machineLists) {
    if (machine->lists.empty()) return FailLine("The machine's apt lists could not be found in apt-config's answer.");
    const std::optional<std::string> config = RootAptConfig(dir, machine->lists, archs, geteuid() == 0);
    if (!config) return FailLine("A path or value of the private apt root cannot be written in apt's configuration.");
    if (Expected<void> written = WritePrivateFile(dir, kConfigName, *config); !written)
      return rootFailure(written.error());
    making.lists_ = machine->lists;
    making.step_ = RootInMaking::kAvailable;
    making.next_ = RootAvailableCommand();
    return making;
  }

  // The lists: kept between runs where the user's cache directory allows.
  const std::string identity = identityOf(archs, files);
  std::optional<KeptLists>& kept = making.kept_;
  if (Expected<std::string> found = rootsDirectory(options); !found) {
    Debug("apt's lists for this root are fetched anew and not kept: %s", found.error().message);
  } else if (Expected<KeptLists> entry = keptLists(*found, identity); !entry) {
    Debug("apt's lists for this root are fetched anew and not kept: %s", entry.error().message);
  } else {
    making.roots_ = std::move(*found);
    kept = std::move(*entry);
  }
  making.lists_ = kept ? kept->entry + "/lists" : dir + "/lists";
  const std::optional<std::string> config = RootAptConfig(dir, making.lists_, archs, geteuid() == 0);
  if (!config) return FailLine("A path or value of the private apt root cannot be written in apt's configuration.");
  if (Expected<void> written = WritePrivateFile(dir, kConfigName, *config); !written)
    return rootFailure(written.error());

  const bool fetch = !kept || !kept->complete || request->stamp.empty();
  if (!fetch) {
    // A snapshot's lists never change: the kept ones and their minimal set serve.
    Debug("apt's lists for this snapshot are kept in %s: no update", kept->entry);
    Expected<std::string> status = readFile(kept->entry + "/status");
    if (!status) return rootFailure(status.error());
    if (Expected<void> written = replaceFile(dir, "status", *status); !written) return rootFailure(written.error());
    const std::string mark = kept->entry + "/" + std::string(kCompleteName);
    (void)utimensat(AT_FDCWD, mark.c_str(), nullptr, 0);  // used now, for the pruning
    pruneRoots(making.roots_);
    return making;
  }
  making.step_ = RootInMaking::kUpdate;
  making.next_ = update;
  return making;
}

void RootInMaking::Starting() {
  // Not trusted while the update runs; a mark that is not there is no failure.
  if (step_ == kUpdate && kept_) (void)unlink((kept_->entry + "/" + std::string(kCompleteName)).c_str());
}

std::string RootInMaking::Config() const { return root_ ? root_->ConfigPath() : std::string(); }

Expected<void> RootInMaking::Took(Expected<ExecutionPtr> ran) {
  if (ran)
    if (std::optional<std::string> err = (*ran)->Error()) ran = Fail(std::move(*err));
  next_.reset();
  if (step_ == kUpdate) {
    if (!ran) {
      // Lists made for this run alone go; an older entry stays, without its mark.
      if (kept_ && kept_->created) RemovePrivateDirectory(kept_->entry.c_str());
      return Unexpected(std::move(ran).error());
    }
    // The minimal set is made again only where the update changed a list.
    signature_ = listsSignature(lists_);
    if (kept_ && kept_->complete) {
      Expected<std::string> before = readFile(kept_->entry + "/" + std::string(kSignatureName));
      if (before && *before == signature_)
        if (Expected<std::string> keptStatus = readFile(kept_->entry + "/status")) return finish(*keptStatus);
    }
    step_ = kAvailable;
    next_ = RootAvailableCommand();
    return {};
  }
  if (!ran) return Unexpected(std::move(ran).error());
  return finish(MinimalStatus((*ran)->CombinedOut, native_));
}

Expected<void> RootInMaking::finish(const std::string& status) {
  step_ = kMade;
  if (Expected<void> written = replaceFile(root_->Directory(), "status", status); !written)
    return rootFailure(written.error());
  if (kept_) {
    Expected<void> keptStatus = replaceFile(kept_->entry, "status", status);
    if (keptStatus) keptStatus = replaceFile(kept_->entry, kSignatureName, signature_);
    if (keptStatus) keptStatus = replaceFile(kept_->entry, kCompleteName, "");
    if (!keptStatus) Debug("apt's lists for this root are not kept: %s", keptStatus.error().message);
    pruneRoots(roots_);
  }
  return {};
}

Expected<std::optional<AptRoot>> MakeAptRoot(Executor& executor, const std::optional<ArchiveRequest>& request,
                                             const RootOptions& options) {
  Expected<RootInMaking> making = BeginAptRoot(executor, request, options);
  if (!making) return Unexpected(std::move(making).error());
  // Before the root's own update: that writes into the root.
  if (const std::string config = making->Config(); !config.empty() && options.useConfig) options.useConfig(config);
  while (making->Next()) {
    const Command command = *making->Next();
    making->Starting();
    if (Expected<void> took = making->Took(executor.Exec(command.name, command.args)); !took)
      return Unexpected(std::move(took).error());
  }
  return making->Made();
}

std::vector<Expected<std::optional<AptRoot>>> MakeAptRoots(Executor& executor,
                                                           const std::vector<ArchiveRequest>& requests,
                                                           const RootOptions& options) {
  std::vector<Expected<RootInMaking>> making;
  making.reserve(requests.size());
  for (const ArchiveRequest& request : requests) making.push_back(BeginAptRoot(executor, request, options));
  // Why a root begun could not be made, once one of its commands failed.
  std::vector<std::optional<Failure>> failed(making.size());
  for (;;) {
    // One round: the next command of every root, side by side, but never two
    // on the same lists (apt locks them: the second would fail).
    std::vector<size_t> whose;
    std::vector<ConfiguredCommand> round;
    std::vector<std::string> lists;
    for (size_t i = 0; i < making.size(); ++i) {
      if (!making[i] || failed[i] || !making[i]->Next()) continue;
      if (std::find(lists.begin(), lists.end(), making[i]->Lists()) != lists.end()) continue;
      lists.push_back(making[i]->Lists());
      whose.push_back(i);
      making[i]->Starting();
      round.push_back({making[i]->Config(), *making[i]->Next()});
    }
    if (round.empty()) break;
    std::vector<Expected<ExecutionPtr>> answers = executor.ExecEach(round);
    for (size_t k = 0; k < whose.size(); ++k)
      if (Expected<void> took = making[whose[k]]->Took(std::move(answers[k])); !took)
        failed[whose[k]] = std::move(took).error();
  }
  std::vector<Expected<std::optional<AptRoot>>> made;
  made.reserve(making.size());
  for (size_t i = 0; i < making.size(); ++i) {
    if (!making[i]) {
      made.push_back(Unexpected(std::move(making[i]).error()));
    } else if (failed[i]) {
      made.push_back(Unexpected(std::move(*failed[i])));
    } else {
      made.push_back(making[i]->Made());
    }
  }
  return made;
}

}  // namespace brimlet
