/*
 * Answers a batch of commands through Exec one by one, and turns a failed command's record into an
 * error.
 */
#include "executor.h"

#include <utility>

namespace brimlet {

std::vector<Expected<ExecutionPtr>> Executor::ExecEach(const std::vector<ConfiguredCommand>& commands) {
  std::vector<Expected<ExecutionPtr>> answers;
  answers.reserve(commands.size());
  // A failure fills its own slot and the rest still run, keeping answers[i] for commands[i].
  for (const ConfiguredCommand& c : commands) answers.push_back(Exec(c.command.name, c.command.args));
  return answers;
}

Expected<ExecutionPtr> ExecSuccessful(Executor& executor, std::string_view name, const std::vector<std::string>& args) {
  Expected<ExecutionPtr> ran = executor.Exec(name, args);
  if (!ran) return Unexpected(std::move(ran).error());
  if (auto err = (*ran)->Error()) return Fail(std::move(*err));
  return ran;
}

}  // namespace brimlet
