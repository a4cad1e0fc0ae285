// The one way the program runs an external command: live or from a recording.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "record.h"

namespace brimlet {

class Executor {
 public:
  virtual ~Executor() = default;
  // The command's record, a failed command's included (its Error() says so),
  // or why no record could be had (it did not start, a signal ended it, it
  // is not in the recording).
  virtual Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& arg) = 0;
};

}  // namespace brimlet
