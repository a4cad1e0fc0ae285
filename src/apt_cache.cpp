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
// build's process (and group), 0 when none, and the private directory.
volatile sig_atomic_t endBuilder = 0;
char endDir[PATH_MAX] = {};
volatile sig_atomic_t endHasDir = 0;

void endCleanup() {
  if (const pid_t pid = endBuilder; pid > 0) {
    (void)kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    endBuilder = 0;
  }
  if (endHasDir != 0) {
    RemovePrivateDirectory(endDir);
    endHasDir = 0;
  }
}

bool endCleanupRegistered() {
  static const bool registered = AddEndCleanup(endCleanup);
  return registered;
}

}  // namespace

Command AptConfigQuery() {
  return Command{"apt-config", {"shell", "D", "Dir", "C", "Dir::Cache", "P", "Dir::Cache::pkgcache", "R", "RootDir"}};
}

std::optional<AptDirs> ReadAptConfigAnswer(std::string_view answer) {
  // The names that AptConfigQuery gives Dir, Dir::Cache and Dir::Cache::pkgcache.
  constexpr std::string_view kNames[] = {"D", "C", "P"};
  std::string values[3];
  for (size_t i = 0; i < 3; ++i) {
    auto line = shellLine(answer);
    if (!line || line->first != kNames[i]) return std::nullopt;
    values[i] = std::move(line->second);
  }
  // Anything more is a RootDir, a warning or an answer of another form.
  if (!answer.empty() || !values[2].empty()) return std::nullopt;
  return AptDirs{std::move(values[0]), std::move(values[1])};
}

std::optional<std::string> PrivateAptConfig(const AptDirs& dirs, std::string_view user_config,
                                            std::string_view cache_file) {
  if (!writable(dirs.dir) || !writable(dirs.cacheDir) || !writable(user_config) || !writable(cache_file))
    return std::nullopt;
  std::string text;
  if (!user_config.empty()) text += "#include \"" + std::string(user_config) + "\";\n";
  for (std::string_view program : kAptPrograms) {
    const std::string scope = "Binary::" + std::string(program) + "::Dir";
    text += scope + " \"" + dirs.dir + "\";\n";
    text += scope + "::Cache \"" + dirs.cacheDir + "\";\n";
    text += scope + "::Cache::pkgcache \"" + std::string(cache_file) + "\";\n";
    text += scope + "::Cache::srcpkgcache \"\";\n";
  }
  return text;
}

Command AptCacheBuildCommand() { return Command{"apt-cache", {"showpkg", "brimlet_cache"}}; }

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
  (void)close(fd);
}

}  // namespace

void RemovePrivateDirectory(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) removeEntries(fd, 0);
  (void)rmdir(path);
}

SharedAptCache::SharedAptCache(bool overlap) : overlap_(overlap) {
  // Without an end clean-up the directory could outlive the run: no sharing then.
  if (!endCleanupRegistered()) state_ = kOff;
}

SharedAptCache::~SharedAptCache() {
  if (state_ == kShared) SetChildVariable(nullptr);
  end();
}

Expected<void> SharedAptCache::BeforeRun(ChildPool& pool, std::string_view name, const std::vector<std::string>& args) {
  if (state_ != kFirst || !overlap_) return BeforeStart(pool);
  state_ = kOff;
  // apt-config answers in a few milliseconds; the command runs on meanwhile.
  const Command query = AptConfigQuery();
  pool.Add(query);
  pool.Add(Command{std::string(name), args});
  std::optional<Expected<Execution>> answer = pool.Take(query.name, query.args);
  if (answer) start(*answer);
  return {};
}

Expected<void> SharedAptCache::BeforeStart(ChildPool& pool) {
  if (failed_) return Unexpected(*failed_);
  switch (state_) {
    case kFirst:
      // Without a second processor nothing runs beside the first command,
      // which needs no cache of its own; a second command builds it.
      state_ = kSecond;
      return {};
    case kSecond:
      return beforeLater(pool);
    case kBuilding:
      return finishBuild();
    case kShared:
    case kOff:
      return {};
  }
  return {};
}

Expected<void> SharedAptCache::beforeLater(ChildPool& pool) {
  state_ = kOff;
  // The pool holds nothing here: the query is its only command, run at once.
  const Command query = AptConfigQuery();
  pool.Add(query);
  std::optional<Expected<Execution>> answer = pool.Take(query.name, query.args);
  if (!answer) return {};
  start(*answer);
  if (state_ != kBuilding) return {};
  return finishBuild();
}

// Reads apt-config's answer and, where apt keeps no cache, makes the
// directory and its configuration and starts the build. Where apt keeps its
// own cache, or its configuration could not be read, nothing is done: the
// commands themselves then run as they always do.
void SharedAptCache::start(const Expected<Execution>& answer) {
  if (!answer || answer->ExitCode != 0) return;
  const std::optional<AptDirs> dirs = ReadAptConfigAnswer(answer->CombinedOut);
  if (!dirs) return;

  // Where apt-cache cannot be run, the commands themselves say so.
  const Command build = AptCacheBuildCommand();
  Expected<std::string> path = LookPath(build.name);
  if (!path) return;

  const char* tmp = std::getenv("TMPDIR");
  Expected<std::string> made = MakePrivateDirectory(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (!made) return giveUp(made.error().message);
  if (made->size() >= sizeof endDir) {
    RemovePrivateDirectory(made->c_str());
    return giveUp("private directory " + *made + ": " + ErrnoText(ENAMETOOLONG));
  }
  dir_ = std::move(*made);
  std::memcpy(endDir, dir_.c_str(), dir_.size() + 1);
  endHasDir = 1;

  // apt opens APT_CONFIG from the working directory; the include is made absolute.
  std::string user;
  if (const char* own = std::getenv("APT_CONFIG"); own != nullptr && *own != '\0') {
    user = own;
    if (user.front() != '/') {
      const std::string wd = WorkingDirectory();
      if (wd.empty()) return giveUp("the working directory is unknown");
      user = wd + "/" + user;
    }
  }
  const std::optional<std::string> config = PrivateAptConfig(*dirs, user, dir_ + "/" + std::string(kCacheName));
  if (!config) return giveUp("a path or value cannot be written in apt's configuration");
  if (Expected<void> written = WritePrivateFile(dir_, kConfigName, *config); !written)
    return giveUp(written.error().message);
  variable_ = std::string(kVariable) + dir_ + "/" + std::string(kConfigName);

  // The build alone gets the private configuration while it is started;
  // the commands get it only once the cache is complete.
  std::optional<SignalForwarding> forwarding;
  SetChildVariable(variable_.c_str());
  Expected<Launched> child = Launch(build.name, build.args, forwarding, /*ahead=*/true);
  SetChildVariable(nullptr);
  // While it builds, the run's own commands pass signals on; a signal ends
  // the run, and with it the build (end()).
  if (forwarding) (void)forwarding->Finish();
  if (!child) return giveUp(child.error().message);
  if (child->pid < 0) return giveUp("no descriptors or processes to spare");
  builder_ = child->pid;
  endBuilder = child->pid;
  builderOut_ = std::move(child->out);
  state_ = kBuilding;
}

// Waits for the build, passing signals on to it as to a command, and then
// shares the cache that it saved, or gives up.
Expected<void> SharedAptCache::finishBuild() {
  state_ = kOff;
  SignalForwarding forwarding;
  forwarding.Started(builder_);
  Expected<std::string> out = CollectOutput(builderOut_.Get(), ::read);
  builderOut_.Reset();
  const Expected<int> waited = WaitChild(builder_);
  builder_ = -1;
  endBuilder = 0;
  const int received = forwarding.Finish();
  Expected<int> exit = RunOutcome(out ? nullptr : &out.error(), waited, received);
  if (received != 0) {
    end();
    failed_ = exit ? Failure{InterruptedText(received), false} : std::move(exit).error();
    return Unexpected(*failed_);
  }
  const Command build = AptCacheBuildCommand();
  const std::string cmd = CmdLine(build.name, build.args);
  if (!exit) {
    giveUp(cmd + ": " + exit.error().message);
    return {};
  }
  if (*exit != 0) {
    giveUp(cmd + ": exit status " + std::to_string(*exit) + "\n" + *out);
    return {};
  }
  struct stat st;
  const std::string cache = dir_ + "/" + std::string(kCacheName);
  if (lstat(cache.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    giveUp(cmd + " saved no cache " + cache);
    return {};
  }
  SetChildVariable(variable_.c_str());
  state_ = kShared;
  return {};
}

void SharedAptCache::giveUp(std::string_view reason) {
  Debug("apt's cache is not shared by this run's apt runs, each builds its own: %s", reason);
  end();
  state_ = kOff;
}

// Ends the build, if it still runs, and removes the directory.
void SharedAptCache::end() {
  if (builder_ > 0) {
    (void)kill(-builder_, SIGKILL);
    (void)WaitChild(builder_);
    builder_ = -1;
    endBuilder = 0;
  }
  builderOut_.Reset();
  if (!dir_.empty()) {
    RemovePrivateDirectory(dir_.c_str());
    endHasDir = 0;
    dir_.clear();
  }
}

}  // namespace brimlet
