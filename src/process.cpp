#include "process.h"

#include <memory>
#include <optional>
#include <utility>

#include "json_write.h"
#include "log.h"

namespace brimlet {

Expected<Execution> Run(std::string_view name, const std::vector<std::string>& args, std::string_view variable,
                        ReadFn read_fn) {
  ChildPool pool(1, read_fn);
  pool.SetVariable(std::string(variable));
  Command command{std::string(name), args};
  pool.Add(command);
  return std::move(*pool.Take(command.name, command.args));
}

BinExecutor::~BinExecutor() {
  // The children first: the environment's files may be what they read.
  pool_.EndAll();
  environment_.reset();
}

void BinExecutor::SetBaseAptConfig(std::string path) {
  base_ = "APT_CONFIG=" + path;
  pool_.SetVariable(base_);
}

void BinExecutor::SetChildEnvironment(std::unique_ptr<ChildEnvironment> environment) {
  environment_ = std::move(environment);
}

// Hands the pool the variable for the children it starts next.
Expected<void> BinExecutor::prepare() {
  if (!environment_) return {};
  Expected<std::string> variable = environment_->BeforeStart(pool_, base_);
  if (!variable) return Unexpected(std::move(variable).error());
  pool_.SetVariable(std::move(*variable));
  return {};
}

void BinExecutor::Prefetch(const std::vector<Command>& commands) {
  // A failure there is the next Exec's.
  if (!prepare()) return;
  for (const Command& c : commands) pool_.Add(c);
}

Expected<Execution> BinExecutor::runCommand(std::string_view name, const std::vector<std::string>& args) {
  if (std::optional<Expected<Execution>> fetched = pool_.Take(name, args)) return std::move(*fetched);
  // Not the command prefetched next: the hint no longer holds.
  pool_.EndAll();
  if (Expected<void> ready = prepare(); !ready) return Unexpected(std::move(ready).error());
  Command command{std::string(name), args};
  pool_.Add(command);
  // The child is starting; meanwhile an earlier log's storage can be freed.
  ReleaseRemovedLog();
  Expected<Execution> ran = std::move(*pool_.Take(command.name, command.args));
  if (environment_ && environment_->RunAgain(ran)) {
    pool_.SetVariable(base_);
    pool_.Add(command);
    ran = std::move(*pool_.Take(command.name, command.args));
  }
  return ran;
}

Expected<ExecutionPtr> BinExecutor::Exec(std::string_view name, const std::vector<std::string>& args) {
  Expected<Execution> ran = runCommand(name, args);
  if (!ran) return Unexpected(std::move(ran).error());
  auto execution = std::make_shared<const Execution>(std::move(*ran));
  DebugLazyPieces([&](const auto& put) { return WriteDebugRecord(*execution, put); });
  return execution;
}

}  // namespace brimlet
