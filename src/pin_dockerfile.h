// pin-dockerfile: every package operand of a Dockerfile's install commands
// pinned to the version apt would install, the file printed, rewritten in
// place or checked.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "executor.h"

namespace brimlet {

struct PinRequest {
  enum Mode { kPrint, kWrite, kCheck };
  Mode mode = kPrint;
  bool closure = false;            // add the pins of what each install brings in
  std::vector<std::string> files;  // "-" is standard input
};

// The status -check ends with when a pin would change.
inline constexpr int kPinsStale = 3;

// Reads and pins every file, then prints, writes or diffs them; the exit
// status (0, or kPinsStale for -check) or the failure. Nothing is written
// unless every file was read and every name resolved.
Expected<int> PinDockerfiles(Executor& executor, const PinRequest& request);

// Module-private steps, declared here for the tests.

// The pinned text of one file; file names it in reports and warnings.
Expected<std::string> PinDockerfile(Executor& executor, const std::string& file, std::string_view text, bool closure);

}  // namespace brimlet
