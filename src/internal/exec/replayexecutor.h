// The replay executor: answers every command from the records of a log.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/exec/executor.h"

namespace exec {

using CmdExecs = std::unordered_map<std::string, ExecutionPtr>;

class ReplayExecutor : public Executor {
 public:
  ReplayExecutor(std::string logFilepath, CmdExecs cmdExecs)
      : logFilepath_(std::move(logFilepath)), cmdExecs_(std::move(cmdExecs)) {}

  // The recorded execution for the command line, or a fatal report.
  ExecutionPtr Exec(std::string_view name, const std::vector<std::string>& arg) override;

  // Every recorded command line, in the map's order.
  std::vector<std::string> getCmds() const;

 private:
  std::string logFilepath_;
  CmdExecs cmdExecs_;
};

// Reads the whole replay file; any fault ends the program.
std::unique_ptr<ReplayExecutor> NewReplayExecutor(const std::string& logFilepath);

}  // namespace exec
