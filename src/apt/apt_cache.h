// apt's binary package cache, written once for a run and shared by its later
// apt runs where apt's own configuration keeps no cache file, as Debian's
// container images configure it: there every apt-cache and apt-get run
// builds the cache again from the package lists, which is nearly all of its
// time. apt writes the cache as a side effect of any run whose
// Dir::Cache::pkgcache names a file it may write, at no measurable cost, so
// the run's first apt child writes it in a directory of the run's own, and
// every later child reads it. apt-get's planner log (Dir::Log::Planner,
// which every --simulate rewrites as root) is turned off for the run's
// children, also where apt keeps its own cache. Only the children's
// environment (APT_CONFIG) points apt at the private configuration:
// command lines, outputs and records stay as they are.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_pool.h"
#include "error.h"
#include "executor.h"
#include "fd.h"
#include "process.h"

namespace brimlet {

// What the run asks apt-config: Dir, Dir::Cache, Dir::Log,
// Dir::Cache::pkgcache and RootDir, in the form of its shell command.
Command AptConfigQuery();

// apt's settings as the private configuration needs them (see
// PrivateAptConfig).
struct AptDirs {
  std::string dir;          // Dir
  std::string cacheDir;     // Dir::Cache
  std::string logDir;       // Dir::Log
  bool keepsCache = false;  // Dir::Cache::pkgcache names a file
  bool operator==(const AptDirs&) const = default;
};

// Reads apt-config's answer to AptConfigQuery; none where RootDir is set
// (which would move every path), and for an answer of any other form (a
// warning about the configuration, say), so that nothing changes then.
std::optional<AptDirs> ReadAptConfigAnswer(std::string_view answer);

// The text of a private configuration. First the file user_config (an
// absolute path, or empty), so that apt still reads it first and then its
// parts and main file as always; then, for apt-get, the planner log off
// (an empty Dir::Log::Planner: no scenario written anywhere);
// and, with a cache_file, that cache file and no source cache for apt-cache
// and apt-get. They come as the programs' own (Binary::) settings, which
// apt moves over the others after it has read every file, so they win over
// a part that sets the caches to "" and change nothing else: the move also
// sets the settings above them (Dir, Dir::Cache, Dir::Log), so these are
// given the values they have. None when a path or value cannot be written
// in apt's syntax (a double quotation mark, a backslash, a line break).
std::optional<std::string> PrivateAptConfig(const AptDirs& dirs, std::string_view user_config,
                                            std::string_view cache_file);

// Whether a file made below base could be replaced by another user: every
// directory of base's real path must be owned by root or the program's
// user and, unless sticky, writable by neither group nor others. Returns
// the real path, or why not.
Expected<std::string> SafeBase(std::string_view base);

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

// One run's private apt configuration, consulted by the live executor
// before it starts commands and as each child starts. Before the writer
// (the first command, or with firstWrites false the second), apt-config is
// asked (with the base configuration); where apt keeps no cache, a private
// directory below TMPDIR gets a configuration with the cache file in it,
// handed to the writer alone (Writing), which writes the cache as a side
// effect. apt writes it under a temporary name and renames it once whole,
// and a run that fails or is ended (a full disk, a file size limit, a
// signal) leaves only that temporary file, so the cache's own name is
// there only complete. Once the writer has ended with it in place, every
// later command gets the same configuration and reads it. A writer that
// ended without it runs again (its answer could be apt's failure to write,
// and a pipeline's status is not apt's), and from then on the children get
// the planner's configuration only. Where apt keeps its own cache, that
// planner configuration is a private file of its own below TMPDIR, no
// directory. As each child starts, the directory and file are checked to
// be still the ones made (owner, mode, identity); where TMPDIR is one
// another user could replace an entry of (SafeBase), where anything cannot
// be made or no longer checks out, the children get the base
// configuration, with one debug entry. The helper's run is no command of
// the run: it is not recorded. What was made is removed at every end: by
// the destructor, and by an end clean-up (end_cleanup.h) on the way out
// through exit or out of memory. firstWrites false: the first command runs
// as it always does (a command that surely makes one apt run only asks
// apt-config nothing and makes nothing).
class SharedAptCache : public ChildEnvironment {
 public:
  explicit SharedAptCache(bool firstWrites = true);
  ~SharedAptCache() override;
  SharedAptCache(const SharedAptCache&) = delete;
  SharedAptCache& operator=(const SharedAptCache&) = delete;

  Expected<void> BeforeStart(ChildPool& pool, const std::string& base) override;
  std::string Variable(const std::string& base) override;
  bool RunAgain() override;
  bool Writing() const override { return state_ == kWriting; }

 private:
  enum State { kFirst, kDeferred, kWriting, kShared, kPlanner, kOff };
  void start(ChildPool& pool, const std::string& base);
  bool makeDirectory(const AptDirs& dirs, const std::string& base, const std::string& user);
  bool makePlannerFile(const AptDirs& dirs, const std::string& base, const std::string& user);
  bool settle();
  bool giveUp(std::string_view reason);
  void end();

  State state_ = kFirst;
  bool firstWrites_;
  std::string dir_;      // the private directory, or empty
  std::string file_;     // the configuration handed out, or empty
  std::string planner_;  // the planner's configuration, or empty
  std::string cache_;    // the cache file apt writes, or empty
  UniqueFd dirFd_;       // the directory made, whatever its name holds later
  struct stat dirStat_ {};
  struct stat fileStat_ {};
  struct stat plannerStat_ {};
  std::optional<Failure> failed_;
};

}  // namespace brimlet
