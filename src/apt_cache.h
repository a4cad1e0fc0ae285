// apt's binary package cache, built once for a run and shared by its later
// apt runs where apt's own configuration keeps no cache file, as Debian's
// container images configure it: there every apt-cache and apt-get run
// builds the cache again from the package lists, which is nearly all of its
// time. The cache lives in a directory of the run's own, and only the
// children's environment (APT_CONFIG) points apt at it: command lines,
// outputs and records stay as they are.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_pool.h"
#include "error.h"
#include "executor.h"
#include "fd.h"

namespace brimlet {

// What the run asks apt-config: Dir, Dir::Cache, Dir::Cache::pkgcache and
// RootDir, in the form of its shell command.
Command AptConfigQuery();

// The directories that the private configuration must repeat (see
// PrivateAptConfig), as apt's configuration has them.
struct AptDirs {
  std::string dir;       // Dir
  std::string cacheDir;  // Dir::Cache
  bool operator==(const AptDirs&) const = default;
};

// Reads apt-config's answer to AptConfigQuery: the directories when apt
// keeps no cache file (Dir::Cache::pkgcache is "") and sets no RootDir
// (which would move every path); none when apt keeps its own cache, and for
// an answer of any other form (a warning about the configuration, say), so
// that nothing changes then.
std::optional<AptDirs> ReadAptConfigAnswer(std::string_view answer);

// The text of the private configuration. First the file that APT_CONFIG
// names, when it is set (user_config: an absolute path, or empty), so that
// apt still reads it first and then its parts and main file as always; then
// the cache file cache_file, and no source cache, for apt-cache and apt-get.
// Those come as the programs' own (Binary::) settings, which apt moves over
// the others after it has read every file, so they win over a part that sets
// the caches to "" and change nothing else: the move also sets the settings
// above them (Dir, Dir::Cache), so these are given the values they have.
// None when a path or value cannot be written in apt's syntax (a double
// quotation mark, a backslash, a line break).
std::optional<std::string> PrivateAptConfig(const AptDirs& dirs, std::string_view user_config,
                                            std::string_view cache_file);

// The command that builds and saves the cache: a look-up of a name that no
// package can have (package names hold no underscore), which opens apt's
// cache, has apt build it and prints nothing. Unlike apt-cache gencaches it
// takes no lock, so it neither needs root nor waits for another apt.
Command AptCacheBuildCommand();

// Creates a directory for the run below base: a new name (never a path
// that exists, never reached through a link at its own name), mode 0700,
// owned by the program's user. Returns its path, or the error text.
Expected<std::string> MakePrivateDirectory(std::string_view base);

// Writes a new file name (0600) in the private directory dir.
Expected<void> WritePrivateFile(const std::string& dir, std::string_view name, std::string_view text);

// Removes every entry of the directory at path, the entries of its
// subdirectories (four levels deep) first, then the directory itself; a
// link is removed, never followed. Only async-signal-safe calls: it runs in
// the end clean-ups too.
void RemovePrivateDirectory(const char* path);

// One run's shared cache. Where the program may run two children at once
// (overlap), apt's configuration is read beside the run's first command and
// the cache is built while that command runs; otherwise both happen before
// the second command. Before any later command starts, the build has ended:
// then every child started from there on gets APT_CONFIG pointing at the
// private configuration, or, when the cache could not be had (a TMPDIR that
// is missing, read-only or full), nothing changes and a debug entry says
// why. The helpers' runs are no commands of the run: they are not recorded.
// The directory is removed at every end: by the destructor, and by an end
// clean-up (end_cleanup.h) on the way out through exit or out of memory.
class SharedAptCache {
 public:
  explicit SharedAptCache(bool overlap);
  ~SharedAptCache();
  SharedAptCache(const SharedAptCache&) = delete;
  SharedAptCache& operator=(const SharedAptCache&) = delete;

  // Before a command that the caller then takes from pool (ChildPool::Take)
  // or runs itself. At the first, when overlapping, queues it in pool beside
  // apt-config, reads the answer and starts the build. Before a later one,
  // waits for the build to end. Fails only when a signal passed on to the
  // build came meanwhile (the run then ends as if it had come during a
  // command); once failed, fails again.
  Expected<void> BeforeRun(ChildPool& pool, std::string_view name, const std::vector<std::string>& args);
  // The same before commands that are started ahead in the pool: never
  // queues them itself. pool runs apt-config when the cache is built here.
  Expected<void> BeforeStart(ChildPool& pool);

  // The private directory while there is one, else empty.
  const std::string& Directory() const { return dir_; }
  // Whether the children started from now on use the private cache.
  bool Shared() const { return state_ == kShared; }

 private:
  enum State { kFirst, kSecond, kBuilding, kShared, kOff };
  Expected<void> beforeLater(ChildPool& pool);
  void start(const Expected<Execution>& answer);
  Expected<void> finishBuild();
  void giveUp(std::string_view reason);
  void end();

  State state_ = kFirst;
  bool overlap_;
  std::string dir_;
  std::string variable_;  // "APT_CONFIG=...", handed to the children
  pid_t builder_ = -1;
  UniqueFd builderOut_;
  std::optional<Failure> failed_;
};

}  // namespace brimlet
