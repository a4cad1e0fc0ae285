#include "process.h"

#include <memory>
#include <optional>
#include <utility>

#include "json_write.h"
#include "log.h"

namespace brimlet {

namespace {

// The variable that points a child's apt at config ("" for none).
std::string aptConfigVariable(const std::string& config) {
  return config.empty() ? std::string() : "APT_CONFIG=" + config;
}

// A live run's record as handed back, logged (with debug on) as it is.
Expected<ExecutionPtr> recorded(Expected<Execution> ran) {
  if (!ran) return Unexpected(std::move(ran).error());
  auto execution = std::make_shared<const Execution>(std::move(*ran));
  DebugLazyPieces([&](const auto& put) { return WriteDebugRecord(*execution, put); });
  return execution;
}

}  // namespace

Expected<Execution> Run(std::string_view name, const std::vector<std::string>& args, std::string_view variable,
                        ReadFn read_fn) {
  ChildPool pool(1, read_fn);
  pool.SetVariable(std::string(variable));
  Command command{std::string(name), args};
  pool.Add(command);
  return std::move(*pool.Take(command.name, command.args));
}

BinExecutor::BinExecutor(size_t max_running) : pool_(max_running) {
  pool_.SetVariableSource([this] { return environment_ ? environment_->Variable(base_) : base_; });
}

BinExecutor::~BinExecutor() {
  // The children first: the environment's files may be what they read.
  pool_.EndAll();
  environment_.reset();
}

void BinExecutor::UseAptConfig(const std::string& config) {
  // Started ahead, they would answer for the configuration they began with.
  DropPrefetched();
  std::string base = aptConfigVariable(config);
  // A shared cache holds the packages of the configuration it was built
  // under: another one's children would read them (a run that moves from
  // root to root, one per Dockerfile stage archive). They build their own.
  if (base != base_ && environment_) {
    pool_.EndAll();
    environment_.reset();
  }
  base_ = std::move(base);
}

void BinExecutor::SetChildEnvironment(std::unique_ptr<ChildEnvironment> environment) {
  environment_ = std::move(environment);
}

// Lets the environment make ready for the children started next.
Expected<void> BinExecutor::prepare() {
  if (!environment_) return {};
  return environment_->BeforeStart(pool_, base_);
}

void BinExecutor::Prefetch(const std::vector<Command>& commands) {
  if (commands.empty()) return;
  // Behind a writer the commands wait for its end, to read what it wrote.
  if (writer_) {
    pending_.insert(pending_.end(), commands.begin(), commands.end());
    return;
  }
  // A failure there is the next Exec's.
  if (!prepare()) return;
  if (environment_ && environment_->Writing()) {
    writer_ = commands.front();
    pool_.Add(commands.front());
    pending_.assign(commands.begin() + 1, commands.end());
    return;
  }
  for (const Command& c : commands) pool_.Add(c);
}

void BinExecutor::DropPrefetched() {
  pool_.EndAll();
  writer_.reset();
  pending_.clear();
}

Expected<Execution> BinExecutor::runCommand(std::string_view name, const std::vector<std::string>& args) {
  Command command{std::string(name), args};
  std::optional<Expected<Execution>> fetched = pool_.Take(name, args);
  if (!fetched) {
    // Not the command prefetched next: the hint no longer holds.
    DropPrefetched();
    if (Expected<void> ready = prepare(); !ready) return Unexpected(std::move(ready).error());
    if (environment_ && environment_->Writing()) writer_ = command;
    pool_.Add(command);
    // The child is starting; meanwhile an earlier log's storage can be freed.
    ReleaseRemovedLog();
    fetched = pool_.Take(command.name, command.args);
  }
  Expected<Execution> ran = std::move(*fetched);
  if (!writer_ || writer_->name != name || writer_->args != args) return ran;
  // The writer has ended: again without the environment where it kept the
  // command from its own answer, then the commands that waited for it.
  writer_.reset();
  if (environment_->RunAgain()) {
    pool_.Add(command);
    ran = std::move(*pool_.Take(command.name, command.args));
  }
  std::vector<Command> waiting = std::move(pending_);
  pending_.clear();
  Prefetch(waiting);
  return ran;
}

Expected<ExecutionPtr> BinExecutor::Exec(std::string_view name, const std::vector<std::string>& args) {
  return recorded(runCommand(name, args));
}

std::vector<Expected<ExecutionPtr>> BinExecutor::ExecEach(const std::vector<ConfiguredCommand>& commands) {
  DropPrefetched();
  for (const ConfiguredCommand& c : commands) pool_.Add(c.command, aptConfigVariable(c.aptConfig));
  std::vector<Expected<ExecutionPtr>> answers;
  answers.reserve(commands.size());
  // Each in its turn, the front of the pool: they were added in this order.
  for (const ConfiguredCommand& c : commands)
    answers.push_back(recorded(std::move(*pool_.Take(c.command.name, c.command.args))));
  return answers;
}

}  // namespace brimlet
