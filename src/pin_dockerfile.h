// pin-dockerfile: every package operand of a Dockerfile's install commands
// pinned to the version apt would install, the file printed, rewritten in
// place or checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executor.h"
#include "package.h"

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

// One pin that changes the file: the line of its operand (of its command
// for a pin of the closure), the pin with its origin, and the version the
// operand was written with (empty when it had none, or for the closure).
struct PinChange {
  size_t line = 0;
  AptPackage pin;
  std::string before;
};

// A file pinned: its text, and its changes command by command, each
// command's operands in their order and then its closure.
struct PinnedFile {
  std::string text;
  std::vector<PinChange> changes;
};

// The pinned text of one file; file names it in reports and warnings.
// Warns of each operand replaced by the provider of a virtual name, naming
// all its providers where there are several.
Expected<PinnedFile> PinDockerfile(Executor& executor, const std::string& file, std::string_view text, bool closure);

// -check's row of one change: "FILE:LINE: NAME[:ARCH] OLD -> NEW (WHY)",
// OLD "(none)" for an operand without a version, WHY "asked", "provider of
// NAME" or "dependency of -closure"; with its newline.
std::string ChangeRow(const std::string& file, const PinChange& change);

// Writes text to path atomically: a temporary file beside the file a
// symbolic link leads to, with that file's mode, renamed over it.
Expected<void> ReplaceFile(const std::string& path, std::string_view text);

}  // namespace brimlet
