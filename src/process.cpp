#include "process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "format.h"
#include "json_write.h"
#include "log.h"
#include "signals.h"

namespace brimlet {

Expected<Execution> Run(std::string_view name, const std::vector<std::string>& args, ReadFn read_fn) {
  std::optional<SignalForwarding> forwarding;
  Expected<Launched> child = Launch(name, args, forwarding);
  if (!child) return Unexpected(std::move(child).error());

  // Drain to end of file first (a child filling the pipe would otherwise
  // block for ever), then reap the child; both must happen.
  Expected<std::string> out = CollectOutput(child->out.Get(), read_fn);
  child->out.Reset();
  const Expected<int> waited = WaitChild(child->pid);
  const int received = forwarding->Finish();
  Expected<int> exit = RunOutcome(out ? nullptr : &out.error(), waited, received);
  if (!exit) return Unexpected(std::move(exit).error());
  return Execution{CmdLine(name, args), std::move(*out), *exit};
}

void BinExecutor::ShareAptCache(bool overlap) { aptCache_ = std::make_unique<SharedAptCache>(overlap); }

void BinExecutor::UseAptConfig(const std::string& config) {
  // Started ahead, they would answer for the configuration they began with.
  pool_.EndAll();
  aptConfig_ = config.empty() ? std::string() : "APT_CONFIG=" + config;
  SetChildVariable(aptConfig_.empty() ? nullptr : aptConfig_.c_str());
}

void BinExecutor::Prefetch(const std::vector<Command>& commands) {
  // A failure there is the next Exec's.
  if (aptCache_ && !aptCache_->BeforeStart(pool_)) return;
  for (const Command& c : commands) pool_.Add(c);
}

Expected<Execution> BinExecutor::runCommand(std::string_view name, const std::vector<std::string>& args) {
  if (std::optional<Expected<Execution>> fetched = pool_.Take(name, args)) return std::move(*fetched);
  // Not the command prefetched next: the hint no longer holds.
  pool_.EndAll();
  return Run(name, args);
}

Expected<ExecutionPtr> BinExecutor::Exec(std::string_view name, const std::vector<std::string>& args) {
  if (aptCache_) {
    if (Expected<void> ready = aptCache_->BeforeRun(pool_, name, args); !ready)
      return Unexpected(std::move(ready).error());
  }
  Expected<Execution> ran = runCommand(name, args);
  if (!ran) return Unexpected(std::move(ran).error());
  auto execution = std::make_shared<const Execution>(std::move(*ran));
  DebugLazyPieces([&](const auto& put) { return WriteDebugRecord(*execution, put); });
  return execution;
}

}  // namespace brimlet
