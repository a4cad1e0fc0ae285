// An external command, and the record of its run: its command line, output
// and status. Plain data, below the child runner that makes records and the
// executors and readers that hand them out.
// Its JSON text and the debug record are json_write's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

namespace brimlet {

// A command to run: the program's name and its arguments.
struct Command {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// The fields are named as the log's JSON keys, which recordings depend on.
struct Execution {
  std::string Cmd;          // program name, " ", arguments joined by " "
  std::string CombinedOut;  // standard output and error, in the order written
  int64_t ExitCode = 0;

  // None when ExitCode is 0, otherwise the failure message. Not an Expected:
  // a record with an error is still a result, logged and replayed as any.
  std::optional<std::string> Error() const;

  bool operator==(const Execution&) const = default;
};

// Records are built once and handed out shared, read-only.
using ExecutionPtr = std::shared_ptr<const Execution>;

}  // namespace brimlet
