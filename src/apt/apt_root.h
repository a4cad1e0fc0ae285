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

// Makes the root that request asks for, none without one. Runs through
// executor: MachineAptQuery where the machine's architectures or sources are
// needed, RootUpdateCommand unless a snapshot's kept lists are complete, and
// RootAvailableCommand after an update. A failed update fails with apt's own
// words; a missing archive keyring names the package that holds it; a
// malformed BRIMLET_* base variable names the variable.
Expected<std::optional<AptRoot>> MakeAptRoot(Executor& executor, const std::optional<ArchiveRequest>& request,
                                             const RootOptions& options);

}  // namespace brimlet
