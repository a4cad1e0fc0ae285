#include "executor.h"

#include <utility>

namespace brimlet {

Expected<ExecutionPtr> ExecSuccessful(Executor& executor, std::string_view name, const std::vector<std::string>& args) {
  Expected<ExecutionPtr> ran = executor.Exec(name, args);
  if (!ran) return Unexpected(std::move(ran).error());
  if (auto err = (*ran)->Error()) return Fail(std::move(*err));
  return ran;
}

}  // namespace brimlet
