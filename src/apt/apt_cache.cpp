#include "apt_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "end_cleanup.h"
#include "launch.h"
#include "log.h"
#include "path.h"
#include "signals.h"

namespace brimlet {

namespace {

constexpr std::string_view kConfigName = "apt.conf";
constexpr std::string_view kPlannerName = "planner.conf";
constexpr std::string_view kCacheName = "pkgcache.bin";
constexpr std::string_view kVariable = "APT_CONFIG=";

// The programs of the run that open apt's cache.
constexpr std::string_view kAptPrograms[] = {"apt-cache", "apt-get"};

// One NAME='VALUE' line of apt-config's shell output at the front of text,
// VALUE with each quotation mark written '\''; taken off text.
std::optional<std::pair<std::string_view, std::string>> shellLine(std::string_view& text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq + 1 >= text.size() || text[eq + 1] != '\'') return std::nullopt;
  std::pair<std::string_view, std::string> line{text.substr(0, eq), {}};
  size_t at = eq + 2;
  for (;;) {
    const size_t quote = text.find('\'', at);
    if (quote == std::string_view::npos) return std::nullopt;
    line.second.append(text.substr(at, quote - at));
    if (text.substr(quote).starts_with("'\\''")) {
      line.second.push_back('\'');
      at = quote + 4;
      continue;
    }
    if (quote + 1 >= text.size() || text[quote + 1] != '\n') return std::nullopt;
    text.remove_prefix(quote + 2);
    return line;
  }
}

// A value that apt's configuration syntax can hold between its quotation marks.
bool writable(std::string_view value) {
  return value.find_first_of(std::string_view("\"\\\n\r\0", 5)) == std::string_view::npos;
}

// --- What the end clean-up removes, prepared while there is time: the
// private directory and the planner's file, each with its identity, so that
// nothing but what the run made is removed.
struct EndPath {
  char path[PATH_MAX] = {};
  dev_t dev = 0;
  ino_t ino = 0;
  volatile sig_atomic_t set = 0;
};
EndPath endDir, endFile;

// Whether path still names the file of identity (dev, ino), not followed.
bool sameFile(const char* path, dev_t dev, ino_t ino) {
  struct stat st;
  return lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void endCleanup() {
  if (endDir.set != 0) {
    if (sameFile(endDir.path, endDir.dev, endDir.ino)) RemovePrivateDirectory(endDir.path);
    endDir.set = 0;
  }
  if (endFile.set != 0) {
    // At the end, nothing is left to report a failed removal to.
    if (sameFile(endFile.path, endFile.dev, endFile.ino)) (void)unlink(endFile.path);
    endFile.set = 0;
  }
}

bool endCleanupRegistered() {
  static const bool registered = AddEndCleanup(endCleanup);
  return registered;
}

// Notes path for the end clean-up; false when it is too long to note.
bool noteForEnd(EndPath& end, const std::string& path, const struct stat& st) {
  if (path.size() >= sizeof end.path) return false;
  std::memcpy(end.path, path.c_str(), path.size() + 1);
  end.dev = st.st_dev;
  end.ino = st.st_ino;
  end.set = 1;
  return true;
}

// Whether path is still what was made: the same file (not followed), of
// the kind made, the program's user's, with mode, and (a file) one link
// and unchanged.
bool stillMade(const std::string& path, const struct stat& made, mode_t mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_dev != made.st_dev || st.st_ino != made.st_ino || (st.st_mode & S_IFMT) != (made.st_mode & S_IFMT) ||
      st.st_uid != geteuid() || (st.st_mode & 07777) != mode)
    return false;
  // A file is never changed once written: a new one at the old number is
  // told apart by its change time.
  return S_ISDIR(st.st_mode) ||
         (st.st_nlink == 1 && st.st_ctim.tv_sec == made.st_ctim.tv_sec && st.st_ctim.tv_nsec == made.st_ctim.tv_nsec);
}

}  // namespace

Command AptConfigQuery() {
  return Command{
      "apt-config",
      {"shell", "D", "Dir", "C", "Dir::Cache", "L", "Dir::Log", "P", "Dir::Cache::pkgcache", "R", "RootDir"}};
}

std::optional<AptDirs> ReadAptConfigAnswer(std::string_view answer) {
  // The names that AptConfigQuery gives Dir, Dir::Cache, Dir::Log and Dir::Cache::pkgcache.
  constexpr std::string_view kNames[] = {"D", "C", "L", "P"};
  std::string values[4];
  for (size_t i = 0; i < 4; ++i) {
    auto line = shellLine(answer);
    if (!line || line->first != kNames[i]) return std::nullopt;
    values[i] = std::move(line->second);
  }
  // Anything more is a RootDir, a warning or an answer of another form.
  if (!answer.empty()) return std::nullopt;
  return AptDirs{std::move(values[0]), std::move(values[1]), std::move(values[2]), !values[3].empty()};
}

std::optional<std::string> PrivateAptConfig(const AptDirs& dirs, std::string_view user_config,
                                            std::string_view cache_file) {
  if (!writable(dirs.dir) || !writable(dirs.cacheDir) || !writable(dirs.logDir) || !writable(user_config) ||
      !writable(cache_file))
    return std::nullopt;
  std::string text;
  if (!user_config.empty()) text += "#include \"" + std::string(user_config) + "\";\n";
  for (std::string_view program : kAptPrograms) {
    const bool planner = program == "apt-get";
    if (cache_file.empty() && !planner) continue;
    const std::string scope = "Binary::" + std::string(program) + "::Dir";
    text += scope + " \"" + dirs.dir + "\";\n";
    if (!cache_file.empty()) {
      text += scope + "::Cache \"" + dirs.cacheDir + "\";\n";
      text += scope + "::Cache::pkgcache \"" + std::string(cache_file) + "\";\n";
      text += scope + "::Cache::srcpkgcache \"\";\n";
    }
    if (planner) {
      text += scope + "::Log \"" + dirs.logDir + "\";\n";
      // Empty, not /dev/null: apt-get then writes no planner scenario at
      // all, where /dev/null still gets the whole installed set serialized.
      text += scope + "::Log::Planner \"\";\n";
    }
  }
  return text;
}

Expected<std::string> SafeBase(std::string_view base) {
  const std::string given(base);
  if (given.find('\0') != std::string::npos) return Fail(given + ": " + ErrnoText(EINVAL));
  char real[PATH_MAX];
  // A base that cannot be resolved is the making's to fail on, with its reason.
  if (realpath(given.c_str(), real) == nullptr) return given;
  const std::string path = real;
  // Each directory from the root down: another user who may rename an
  // entry of any of them could put a directory of theirs in the path.
  for (size_t end = 0; end != std::string::npos;) {
    end = path.find('/', end + 1);
    const std::string dir = end == std::string::npos ? path : path.substr(0, std::max<size_t>(end, 1));
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return Fail(dir + ": " + ErrnoText(errno));
    if (st.st_uid != 0 && st.st_uid != geteuid())
      return Fail(dir + " belongs to another user, who could replace what is made there");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return Fail(dir + " is writable by other users and not sticky: they could replace what is made there");
    if (dir == path) break;
  }
  return path;
}

Expected<std::string> MakePrivateDirectory(std::string_view base) {
  std::string path(base);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/brimlet-apt.XXXXXX";
  const std::string pattern = path;
  if (path.find('\0') != std::string::npos) return Fail("mkdtemp " + pattern + ": " + ErrnoText(EINVAL));
  if (mkdtemp(path.data()) == nullptr) return Fail("mkdtemp " + pattern + ": " + ErrnoText(errno));
  // mkdtemp made it with a new name; its mode is made exact whatever the umask.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      fchmod(fd.Get(), 0700) != 0) {
    const int err = errno;
    // The directory just made goes again; the error reported is the first one.
    (void)rmdir(path.c_str());
    return Fail("private directory " + path + ": " + ErrnoText(err));
  }
  return path;
}

Expected<void> WritePrivateFile(const std::string& dir, std::string_view name, std::string_view text) {
  const std::string path = dir + "/" + std::string(name);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  if (const int err = WriteFully(fd.Get(), text)) return Fail("write " + path + ": " + ErrnoText(err));
  if (close(fd.Release()) != 0) return Fail("close " + path + ": " + ErrnoText(errno));
  return {};
}

namespace {

// How deep RemovePrivateDirectory goes: a private apt root's directories
// (cache/archives/partial) are the deepest the program makes.
constexpr int kRemoveDepth = 4;

// Removes every entry of the directory open at fd, each subdirectory's
// entries first while depth allows; closes fd.
void removeEntries(int fd, int depth) {
  // Static buffers, one per level: this may run where the stack is small and
  // nothing can be allocated.
  alignas(struct dirent64) static char buffers[kRemoveDepth + 1][4096];
  char* buffer = buffers[depth];
  // Rounds until one removes nothing, so that an entry passed over while
  // the directory changed under the listing is still found.
  for (bool removed = true; removed;) {
    removed = false;
    if (lseek(fd, 0, SEEK_SET) != 0) break;
    ssize_t n;
    while ((n = getdents64(fd, buffer, sizeof buffers[0])) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth >= kRemoveDepth) continue;
        const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        removeEntries(sub, depth + 1);
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
  // A read-only directory descriptor: closing it cannot lose anything.
  (void)close(fd);
}

}  // namespace

void RemovePrivateDirectory(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) removeEntries(fd, 0);
  // Async-signal-safe end clean-up: nothing is left to report a failure to.
  (void)rmdir(path);
}

SharedAptCache::SharedAptCache(bool firstWrites) : firstWrites_(firstWrites) {
  // Without an end clean-up what is made could outlive the run: nothing then.
  if (!endCleanupRegistered()) state_ = kOff;
}

SharedAptCache::~SharedAptCache() { end(); }

Expected<void> SharedAptCache::BeforeStart(ChildPool& pool, const std::string& base) {
  if (failed_) return Unexpected(*failed_);
  switch (state_) {
    case kFirst:
      if (!firstWrites_) {
        // The first runs as it always does; the second writes the cache.
        state_ = kDeferred;
        return {};
      }
      start(pool, base);
      break;
    case kDeferred:
      start(pool, base);
      break;
    case kWriting:
      // The writer ended without being asked about (ended early, its
      // outcome not taken): what it left decides.
      // What it decides is kept in state_; its answer is for the callers that ask.
      (void)settle();
      break;
    case kShared:
    case kPlanner:
    case kOff:
      break;
  }
  if (failed_) return Unexpected(*failed_);
  return {};
}

bool SharedAptCache::RunAgain() {
  if (state_ != kWriting) return false;
  if (settle()) return false;
  // A signal passed on ends the run. Any other end without the cache may be
  // apt's failure to write it, whatever the status: a pipeline's is its
  // last program's, not apt's.
  return ReceivedSignal() == 0;
}

// Asks apt-config and makes what its answer calls for. Where apt's
// configuration could not be read, nothing is made: the commands
// themselves then run as they always do.
void SharedAptCache::start(ChildPool& pool, const std::string& base) {
  state_ = kOff;  // the query gets base
  const Command query = AptConfigQuery();
  pool.Add(query);
  std::optional<Expected<Execution>> answer = pool.Take(query.name, query.args);
  if (!answer) return;
  if (!*answer) {
    // The query was ended by a signal passed on: the run ends as if it had
    // come during a command.
    if (ReceivedSignal() != 0) failed_ = answer->error();
    return;
  }
  if ((*answer)->ExitCode != 0) return;
  const std::optional<AptDirs> dirs = ReadAptConfigAnswer((*answer)->CombinedOut);
  if (!dirs) return;

  // The file the children would read first: the executor's, or the caller's.
  std::string user;
  if (base.size() > kVariable.size()) {
    user = base.substr(kVariable.size());
  } else if (const char* own = std::getenv("APT_CONFIG"); own != nullptr && *own != '\0') {
    user = own;
  }
  // apt opens APT_CONFIG from the working directory; the include is made absolute.
  if (!user.empty() && user.front() != '/') {
    const std::string wd = WorkingDirectory();
    if (wd.empty()) {
      giveUp("the working directory is unknown");
      return;
    }
    user = wd + "/" + user;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmpdir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (dirs->keepsCache) {
    if (makePlannerFile(*dirs, tmpdir, user)) state_ = kPlanner;
  } else if (makeDirectory(*dirs, tmpdir, user)) {
    state_ = kWriting;
  }
}

// The private directory with the cache's configuration and the planner's.
bool SharedAptCache::makeDirectory(const AptDirs& dirs, const std::string& base, const std::string& user) {
  Expected<std::string> safe = SafeBase(base);
  if (!safe) return giveUp(safe.error().message);
  Expected<std::string> made = MakePrivateDirectory(*safe);
  if (!made) return giveUp(made.error().message);
  dir_ = std::move(*made);
  dirFd_.Reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd_.Valid() || fstat(dirFd_.Get(), &dirStat_) != 0 || !noteForEnd(endDir, dir_, dirStat_)) {
    const int err = dirFd_.Valid() ? ENAMETOOLONG : errno;
    RemovePrivateDirectory(dir_.c_str());
    dir_.clear();
    return giveUp("private directory " + *made + ": " + ErrnoText(err));
  }
  const std::string cache = dir_ + "/" + std::string(kCacheName);
  const std::optional<std::string> config = PrivateAptConfig(dirs, user, cache);
  const std::optional<std::string> planner = PrivateAptConfig(dirs, user, "");
  if (!config || !planner) return giveUp("a path or value cannot be written in apt's configuration");
  for (const auto& [name, text, path, st] : {std::tuple{kConfigName, &*config, &file_, &fileStat_},
                                             std::tuple{kPlannerName, &*planner, &planner_, &plannerStat_}}) {
    if (Expected<void> written = WritePrivateFile(dir_, name, *text); !written) return giveUp(written.error().message);
    *path = dir_ + "/" + std::string(name);
    if (lstat(path->c_str(), st) != 0) return giveUp("stat " + *path + ": " + ErrnoText(errno));
  }
  cache_ = cache;
  return true;
}

// Where apt keeps its own cache: the planner's configuration alone, one file.
bool SharedAptCache::makePlannerFile(const AptDirs& dirs, const std::string& base, const std::string& user) {
  const std::optional<std::string> planner = PrivateAptConfig(dirs, user, "");
  if (!planner) return giveUp("a path or value cannot be written in apt's configuration");
  Expected<std::string> safe = SafeBase(base);
  if (!safe) return giveUp(safe.error().message);
  std::string path = *safe + (safe->ends_with('/') ? "" : "/") + "brimlet-apt-conf.XXXXXX";
  const std::string pattern = path;
  UniqueFd fd(mkstemp(path.data()));
  if (!fd.Valid()) return giveUp("mkstemp " + pattern + ": " + ErrnoText(errno));
  planner_ = path;
  if (fstat(fd.Get(), &plannerStat_) != 0 || !noteForEnd(endFile, planner_, plannerStat_)) {
    // The file just made goes again; the failure reported is the first one.
    (void)unlink(planner_.c_str());
    planner_.clear();
    return giveUp("private file " + path + ": " + ErrnoText(ENAMETOOLONG));
  }
  if (fchmod(fd.Get(), 0600) != 0 || fstat(fd.Get(), &plannerStat_) != 0)
    return giveUp("private file " + path + ": " + ErrnoText(errno));
  if (const int err = WriteFully(fd.Get(), *planner)) return giveUp("write " + path + ": " + ErrnoText(err));
  if (close(fd.Release()) != 0) return giveUp("close " + path + ": " + ErrnoText(errno));
  // Its identity as written, to be checked before each child.
  if (lstat(path.c_str(), &plannerStat_) != 0) return giveUp("stat " + path + ": " + ErrnoText(errno));
  return true;
}

// Once the first command has ended: whether it left the cache complete in
// place (apt writes it under another name and renames it when whole), to
// be shared from now on; otherwise the children get the planner's
// configuration alone.
bool SharedAptCache::settle() {
  struct stat st;
  if (lstat(cache_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_uid == geteuid()) {
    state_ = kShared;
    return true;
  }
  Debug("apt's cache is not shared by this run's apt runs, each builds its own: the first apt run saved no cache %s",
        cache_);
  state_ = kPlanner;
  file_ = planner_;
  fileStat_ = plannerStat_;
  return false;
}

// The variable for a child starting now: the private configuration while
// it is still the one made, otherwise base from now on.
std::string SharedAptCache::Variable(const std::string& base) {
  if (state_ == kFirst || state_ == kDeferred || state_ == kOff) return base;
  const bool dirHeld = dir_.empty() || stillMade(dir_, dirStat_, 0700);
  const std::string& file = state_ == kPlanner ? planner_ : file_;
  const struct stat& made = state_ == kPlanner ? plannerStat_ : fileStat_;
  if (!dirHeld || !stillMade(file, made, 0600)) {
    giveUp("the private configuration " + file + " is no longer the one made");
    return base;
  }
  return std::string(kVariable) + file;
}

bool SharedAptCache::giveUp(std::string_view reason) {
  Debug("apt's cache is not shared by this run's apt runs, each builds its own: %s", reason);
  end();
  state_ = kOff;
  return false;
}

// Removes what was made, and only that: a directory or file that no longer
// is the one made is left where it is, its entries of the run's own removed.
void SharedAptCache::end() {
  if (!dir_.empty()) {
    if (sameFile(dir_.c_str(), dirStat_.st_dev, dirStat_.st_ino)) {
      RemovePrivateDirectory(dir_.c_str());
    } else if (dirFd_.Valid()) {
      for (std::string_view name : {kConfigName, kPlannerName, kCacheName})
        // Entries the run made; one that is not there is no failure.
        (void)unlinkat(dirFd_.Get(), std::string(name).c_str(), 0);
    }
    endDir.set = 0;
    dir_.clear();
  } else if (!planner_.empty()) {
    // At the end, nothing is left to report a failed removal to.
    if (sameFile(planner_.c_str(), plannerStat_.st_dev, plannerStat_.st_ino)) (void)unlink(planner_.c_str());
    endFile.set = 0;
  }
  dirFd_.Reset();
  file_.clear();
  planner_.clear();
  cache_.clear();
}

}  // namespace brimlet
