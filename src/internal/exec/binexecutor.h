// The live executor: runs programs on the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exec/executor.h"

namespace exec {

// The outcome of one run: the record, or the error text of a failed run.
struct RunResult {
  Execution execution;
  std::optional<std::string> err;
};

// Finds the program for name: a name with a slash is used as it is, any
// other is looked up in PATH. Returns the path, or the error text.
struct LookPathResult {
  std::string path;
  std::optional<std::string> err;
};
LookPathResult LookPath(std::string_view name);

// Runs one program to its end with standard output and error captured
// together and standard input from /dev/null. Never ends the process.
RunResult Run(std::string_view name, const std::vector<std::string>& arg);

// The error text of a child's wait status: none for exit status 0,
// "exit status N" or "signal: DESCRIPTION" with " (core dumped)" otherwise.
std::optional<std::string> WaitStatusError(int status);

class BinExecutor : public Executor {
 public:
  // Run, ending the program on any failure; with debug on, logs the record.
  ExecutionPtr Exec(std::string_view name, const std::vector<std::string>& arg) override;
};

}  // namespace exec
