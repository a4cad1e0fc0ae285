/*
 * Keeps the apt roots made for a run's archive requests and points an executor at the
 * configuration of the one in use. RunRoots looks roots up by request, whether made ahead in a
 * batch or at first use. RootedExecutor wraps another executor: its first command has RunRoots set
 * up the root, and commands are passed on only if that succeeded.
 */
#include "run_root.h"

#include <algorithm>

#include "format.h"

namespace brimlet {

RootOptions RunRoots::rootOptions() const {
  RootOptions options;
  options.live = live_;
  return options;
}

// The pointer stays good while made_ grows, since each entry is allocated on its own.
const RunRoots::Made* RunRoots::find(const ArchiveRequest& request) const {
  for (const std::unique_ptr<Made>& made : made_)
    if (made->request == request) return made.get();
  return nullptr;
}

void RunRoots::MakeAhead(Executor& executor, const std::vector<ArchiveRequest>& requests) {
  // Each request once, without those already made: for A, B, B with A known, only B is made.
  std::vector<ArchiveRequest> wanted;
  for (const ArchiveRequest& request : requests)
    if (find(request) == nullptr && std::find(wanted.begin(), wanted.end(), request) == wanted.end())
      wanted.push_back(request);
  if (wanted.empty()) return;
  std::vector<Expected<std::optional<AptRoot>>> roots = MakeAptRoots(executor, wanted, rootOptions());
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (roots[i]) {
      made_.push_back(std::make_unique<Made>(Made{wanted[i], std::move(*roots[i]), std::nullopt}));
    } else {
      // The failure is kept as an entry, so that Use reports it later instead of making the root
      // again.
      made_.push_back(std::make_unique<Made>(Made{wanted[i], std::nullopt, std::move(roots[i]).error()}));
    }
  }
}

// Empty when the request was met without a root of its own, which differs from ConfigOf's nullopt:
// not made, or failed.
std::string RunRoots::Made::Config() const { return root ? root->ConfigPath() : std::string(); }

std::optional<std::string> RunRoots::ConfigOf(const ArchiveRequest& request) const {
  const Made* made = find(request);
  if (made == nullptr || made->failure) return std::nullopt;
  return made->Config();
}

Expected<std::string> RunRoots::Use(Executor& executor, const ArchiveRequest& request) {
  if (const Made* made = find(request)) {
    if (made->failure) {
      // The executor may still point at an earlier request's root; no command should run under
      // that after this failure.
      executor.UseAptConfig("");
      return Unexpected(*made->failure);
    }
    executor.UseAptConfig(made->Config());
    return made->Config();
  }
  RootOptions options = rootOptions();
  // Before the root's own update: that writes into the root.
  options.useConfig = [&executor](const std::string& config) { executor.UseAptConfig(config); };
  Expected<std::optional<AptRoot>> root = MakeAptRoot(executor, request, options);
  // Unlike a failure in MakeAhead this one is not stored, so another Use of the request tries
  // again.
  if (!root) {
    executor.UseAptConfig("");
    return Unexpected(std::move(root).error());
  }
  made_.push_back(std::make_unique<Made>(Made{request, std::move(*root), std::nullopt}));
  return made_.back()->Config();
}

// A live run may ask any archive. Otherwise the first non-empty one is remembered: after "a",
// another "a" passes and "b" is refused.
Expected<void> RunRoots::Answering(const std::string& archive) {
  if (live_ || answering_.empty() || answering_ == archive) {
    if (!live_) answering_ = archive;
    return {};
  }
  return FailLine(Sprintf(
      "this recording cannot be replayed: its run asked apt of two archives (%s, %s), and a recording holds one "
      "answer for each command line; record it with -release, which pins every stage from one",
      answering_, archive));
}

Expected<void> RootedExecutor::ready() {
  // Holds the first outcome, good or bad, so the root is asked for once and a failure is returned
  // to each later call.
  if (!made_) {
    Expected<std::string> used = roots_.Use(*inner_, request_);
    made_ = used ? Expected<void>() : Expected<void>(Unexpected(std::move(used).error()));
  }
  return *made_;
}

Expected<ExecutionPtr> RootedExecutor::Exec(std::string_view name, const std::vector<std::string>& args) {
  if (Expected<void> made = ready(); !made) return Unexpected(std::move(made).error());
  return inner_->Exec(name, args);
}

std::vector<Expected<ExecutionPtr>> RootedExecutor::ExecEach(const std::vector<ConfiguredCommand>& commands) {
  // One copy of the error for each command, so that results still match the commands by index.
  if (Expected<void> made = ready(); !made)
    return std::vector<Expected<ExecutionPtr>>(commands.size(), Unexpected(made.error()));
  return inner_->ExecEach(commands);
}

// The root comes first here too, so that commands started ahead run under the configuration Exec
// would use.
void RootedExecutor::Prefetch(const std::vector<Command>& commands) {
  // A failure is the next Exec's.
  if (ready()) inner_->Prefetch(commands);
}

}  // namespace brimlet
