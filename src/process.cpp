#include "process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "format.h"
#include "log.h"
#include "path.h"
#include "signals.h"

namespace brimlet {

namespace {

// A regular (non-directory) file that the effective user may execute.
bool isExecutableFile(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<std::string> SearchPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view dir = list.substr(start, end - start);
    start = end + 1;
    std::string dir_s(dir.empty() ? "." : dir);
    std::string candidate = CleanPath(dir_s + "/" + std::string(name));
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

Expected<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::optional<std::string> found = SearchPath(name);
  if (!found) return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
  if (found->front() != '/')
    return Fail("exec: " + Quote(name) + ": cannot run executable found relative to current directory");
  return std::move(*found);
}

Expected<Launched> Launch(std::string_view name, const std::vector<std::string>& arg,
                          std::optional<SignalForwarding>& forwarding) {
  Expected<std::string> path = LookPath(name);
  if (!path) return Unexpected(std::move(path).error());
  const ArgVector argv(name, arg);
  if (path->find('\0') != std::string::npos || argv.HasNul()) return Fail(ForkExecError(*path, EINVAL));
  Expected<OutputPipe> pipe = OpenOutputPipe();
  if (!pipe) return Unexpected(std::move(pipe).error());

  std::vector<char*> envp = ChildEnvironment();
  const bool held = forwarding.has_value();
  if (held) {
    forwarding->Hold();
  } else {
    forwarding.emplace();
  }
  pid_t pid = -1;
  const int rc = SpawnChild(pid, *path, argv.Get(), envp.data(), pipe->write.Get());
  pipe->write.Reset();
  if (rc != 0) {
    if (held) {
      forwarding->Ended(0);
    } else {
      forwarding.reset();
    }
    return Fail(ForkExecError(*path, rc));
  }
  forwarding->Started(pid);
  // The child is starting; meanwhile an earlier log's storage can be freed.
  ReleaseRemovedLog();
  return Launched{pid, std::move(pipe->read)};
}

Expected<Execution> Run(std::string_view name, const std::vector<std::string>& arg, ReadFn read_fn) {
  std::optional<SignalForwarding> forwarding;
  Expected<Launched> child = Launch(name, arg, forwarding);
  if (!child) return Unexpected(std::move(child).error());

  // Drain to end of file first (a child filling the pipe would otherwise
  // block for ever), then reap the child; both must happen.
  Collected out = CollectOutput(child->out.Get(), read_fn);
  child->out.Reset();
  int status = 0;
  const int wait_err = WaitChild(child->pid, status);
  const int received = forwarding->Finish();
  if (auto failed = RunError(wait_err, out.err, status, received)) return Fail(std::move(*failed));
  return Execution{CmdLine(name, arg), std::move(out.out), WEXITSTATUS(status)};
}

void BinExecutor::ShareAptCache(bool overlap) { aptCache_ = std::make_unique<SharedAptCache>(overlap); }

void BinExecutor::Prefetch(const std::vector<Command>& commands) {
  // A failure there is the next Exec's.
  if (aptCache_ && !aptCache_->BeforeStart()) return;
  for (const Command& c : commands) pool_.Add(c);
}

Expected<Execution> BinExecutor::runCommand(std::string_view name, const std::vector<std::string>& arg) {
  if (std::optional<Expected<Execution>> fetched = pool_.Take(name, arg)) return std::move(*fetched);
  // Not the command prefetched next: the hint no longer holds.
  pool_.EndAll();
  return Run(name, arg);
}

Expected<ExecutionPtr> BinExecutor::Exec(std::string_view name, const std::vector<std::string>& arg) {
  if (aptCache_) {
    if (Expected<void> ready = aptCache_->BeforeRun(pool_, name, arg); !ready)
      return Unexpected(std::move(ready).error());
  }
  Expected<Execution> ran = runCommand(name, arg);
  if (!ran) return Unexpected(std::move(ran).error());
  auto execution = std::make_shared<const Execution>(std::move(*ran));
  DebugLazyPieces([&](const auto& put) { return WriteDebugRecord(*execution, put); });
  return execution;
}

}  // namespace brimlet
