// A private apt root: apt configured to answer for another release,
// architecture or time than this machine's (archive.h says which sources).
// It lives in a directory of the run's own below TMPDIR, made as the shared
// cache's is (apt_cache.h: mode 0700, a new name, removed at every end), and
// holds the root's apt.conf, sources, dpkg status and binary cache. Only the
// children's environment points apt at it (APT_CONFIG): command lines, and
// so recordings, stay as they are.
//
// Its package lists are kept between runs below the user's cache directory
// ($XDG_CACHE_HOME, else ~/.cache) in brimlet/roots/KEY/, KEY a hash of the
// root's sources and architectures (the texts themselves are kept beside
// the lists and compared). An entry is trusted only once an update into it
// has ended well: the mark "complete" is written then, atomically (a new
// file renamed into place), and taken away before every update, so that an
// update that was interrupted is never mistaken for a whole one; apt itself
// checks each list against its Release file as it fetches. A snapshot's
// lists never change, so with the mark no update runs at all; a live
// archive's are brought up to date by apt's own conditional update. At most
// kKeptRoots entries stay (the newest used): a release's lists run to a
// few hundred megabytes, and a user's Dockerfiles rarely span more releases.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "error.h"
#include "executor.h"

namespace brimlet {

// How many roots' lists the cache directory keeps.
inline constexpr size_t kKeptRoots = 4;

// What the machine's apt is asked: its architectures and where its sources
// are (read by ReadMachineApt).
Command MachineAptQuery();
// The update into the root: every failure, a list that could not be
// fetched included, is its exit status.
Command RootUpdateCommand();
// Gives the candidates' records, from which the minimal installed set is made.
Command RootAvailableCommand();

// A made root; its directory goes with it, or with the end clean-up.
class AptRoot {
 public:
  explicit AptRoot(std::string dir);
  ~AptRoot();
  AptRoot(AptRoot&& other) noexcept;
  AptRoot& operator=(AptRoot&&) = delete;
  AptRoot(const AptRoot&) = delete;
  AptRoot& operator=(const AptRoot&) = delete;

  const std::string& Directory() const { return dir_; }
  // The apt.conf that every apt child of the run is to be given as APT_CONFIG.
  std::string ConfigPath() const { return dir_ + "/apt.conf"; }

 private:
  std::string dir_;
};

struct RootOptions {
  // Whether the executor runs commands (else it answers from a recording,
  // and no lists are fetched, kept or read: only the recorded answers count).
  bool live = true;
  // Called with the root's configuration before its first apt child; the
  // caller hands it to every child from then on.
  std::function<void(const std::string& config)> useConfig;
  // The user's cache directory; empty: $XDG_CACHE_HOME, else $HOME/.cache.
  std::string cacheHome;
};

// The kept entry of a root's lists: its directory, whether this run made
// it, and whether its lists were whole when the run began.
struct KeptLists {
  std::string entry;
  bool created = false;
  bool complete = false;
};

// A root on its way: its directory and configuration written, and the apt
// runs it still needs to be made, one after another, each in a child given
// Config() as APT_CONFIG. BeginAptRoot starts one; Made hands it over.
class RootInMaking {
 public:
  // The command to run next for the root, none once it is made.
  const std::optional<Command>& Next() const { return next_; }
  // The root's configuration (empty for none: a recording's).
  std::string Config() const;
  // The lists Next's command reads or writes: two commands that write the
  // same lists never run at once.
  const std::string& Lists() const { return lists_; }
  // Just before Next's command starts: an update takes the kept lists'
  // mark of a whole update away while it runs.
  void Starting();
  // Takes the answer to Next's command; a failure, its record's error text
  // included, is the root's, which is not made then.
  Expected<void> Took(Expected<ExecutionPtr> ran);
  // The made root (none when replaying), once Next is none.
  std::optional<AptRoot> Made() { return std::move(root_); }

 private:
  friend Expected<RootInMaking> BeginAptRoot(Executor&, const std::optional<ArchiveRequest>&, const RootOptions&);
  enum Step { kMade, kUpdate, kAvailable };
  Expected<void> finish(const std::string& status);

  Step step_ = kMade;
  std::optional<Command> next_;
  std::optional<AptRoot> root_;
  std::string native_;             // the first architecture, the minimal set's
  std::string lists_;              // where the root's lists are
  std::string roots_;              // the kept roots' directory, or empty
  std::optional<KeptLists> kept_;  // the kept entry of its lists, if any
  std::string signature_;          // of the lists after the update
};

// What MakeAptRoot does up to its first apt run for the root (MachineAptQuery,
// and a recording's update, run here): the rest is the commands of Next.
Expected<RootInMaking> BeginAptRoot(Executor& executor, const std::optional<ArchiveRequest>& request,
                                    const RootOptions& options);

// The roots of every request made at once: each round runs the next
// command of every root side by side (Executor::ExecEach), so that the
// updates of several archives overlap; a root that fails leaves the others
// to be made. The answers come back in the order of requests. useConfig of
// options is not called: every command carries its root's configuration.
std::vector<Expected<std::optional<AptRoot>>> MakeAptRoots(Executor& executor,
                                                           const std::vector<ArchiveRequest>& requests,
                                                           const RootOptions& options);

// Makes the root that request asks for, none without one. Runs through
// executor: MachineAptQuery where the machine's architectures or sources are
// needed, RootUpdateCommand unless a snapshot's kept lists are complete, and
// RootAvailableCommand after an update. A failed update fails with apt's own
// words; a missing archive keyring names the package that holds it; a
// malformed BRIMLET_* base variable names the variable.
Expected<std::optional<AptRoot>> MakeAptRoot(Executor& executor, const std::optional<ArchiveRequest>& request,
                                             const RootOptions& options);

}  // namespace brimlet
