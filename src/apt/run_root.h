// The run's private apt roots: given -release, -arch or -snapshot, every
// apt child of the run answers from a root made for the request
// (apt_root.h) instead of from this machine's apt. The root is made through
// the run's executor, so that its apt-get update is a command of the run
// like any other (recorded with -debug, answered by -replayfile), and only
// the children's environment points apt at it (APT_CONFIG): their command
// lines, which the records key on, stay as they are.
//
// A root keeps its own binary package cache in its directory
// (Dir::Cache::pkgcache), built by its update and read by every later apt
// run; the run's shared apt cache (apt_cache.h) would build the same cache
// again from the same lists, so a run with a root does without it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apt_root.h"
#include "archive.h"
#include "error.h"
#include "executor.h"

namespace brimlet {

// The roots of one run, each made at its first use and kept to the run's end.
class RunRoots {
 public:
  // live: the executor runs commands (else it answers from a recording,
  // and no root is made: the recorded answers are what counts).
  explicit RunRoots(bool live) : live_(live) {}

  // Whether the run's commands are run (else answered from a recording).
  bool Live() const { return live_; }
  // The configuration of the root made for request (empty: replaying), or
  // none where the run has made none for it, or failed to.
  std::optional<std::string> ConfigOf(const ArchiveRequest& request) const;

  // Points executor's children at the root for request, making it first
  // where this run has none for it yet, and hands back its configuration
  // (empty when replaying). A failure is MakeAptRoot's: apt's own words for
  // a failed update, the package of a missing keyring. Usable for more than
  // one request in a run (a Dockerfile's stages, say): each call switches
  // the children to that request's root.
  Expected<std::string> Use(Executor& executor, const ArchiveRequest& request);

  // Makes the roots of the requests that the run has none for yet, side by
  // side (MakeAptRoots): their updates overlap. Use then hands each over,
  // or the failure that kept it from being made.
  void MakeAhead(Executor& executor, const std::vector<ArchiveRequest>& requests);

  // Notes that the run answers from the archive named so (this machine's
  // apt is one). A replay may answer from one only: a recording keeps one
  // answer for each command line, and every archive's commands are written
  // alike, so a second archive would silently get the first's answers.
  Expected<void> Answering(const std::string& archive);

 private:
  struct Made {
    ArchiveRequest request;
    std::optional<AptRoot> root;     // none when replaying
    std::optional<Failure> failure;  // why it could not be made ahead
    std::string Config() const;      // its root's configuration, empty when replaying
  };
  // What the run has for request, made or failed, or null.
  const Made* find(const ArchiveRequest& request) const;
  RootOptions rootOptions() const;
  bool live_;
  std::vector<std::unique_ptr<Made>> made_;
  std::string answering_;  // in a replay, the one archive answered from
};

// An executor that answers every command from the root for one request:
// the root is made just before the first command is run or started ahead,
// so that a run refused before any command (a bad name, say) fetches
// nothing, and a failure to make it is the first command's.
class RootedExecutor : public Executor {
 public:
  RootedExecutor(std::unique_ptr<Executor> inner, ArchiveRequest request, bool live)
      : roots_(live), inner_(std::move(inner)), request_(std::move(request)) {}

  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override;
  void Prefetch(const std::vector<Command>& commands) override;
  void DropPrefetched() override { inner_->DropPrefetched(); }
  void UseAptConfig(const std::string& config) override { inner_->UseAptConfig(config); }
  std::vector<Expected<ExecutionPtr>> ExecEach(const std::vector<ConfiguredCommand>& commands) override;

 private:
  Expected<void> ready();

  // Before inner_, so that the children have ended when the roots go.
  RunRoots roots_;
  std::unique_ptr<Executor> inner_;
  ArchiveRequest request_;
  std::optional<Expected<void>> made_;  // once tried
};

}  // namespace brimlet
