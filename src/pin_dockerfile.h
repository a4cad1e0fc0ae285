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

// A file's new text, for -write.
struct PinnedFile {
  std::string path;
  std::string text;
};

// What a run hands main: the text to write on standard output, the files
// to rewrite, and the exit status.
struct PinOutput {
  std::string text;                  // the pinned file, or -check's diffs
  std::vector<PinnedFile> rewrites;  // -write: each file that changes, for ReplaceFile
  int status = 0;                    // 0, or kPinsStale for -check
};

// Reads and pins every file, then makes the text to print (the pinned file,
// or -check's diffs) or the list of files to rewrite (-write). It writes
// nothing itself: main does, after its end-of-run checks, as for every
// command, so a run that fails changes no file.
Expected<PinOutput> PinDockerfiles(Executor& executor, const PinRequest& request);

// Writes text to path atomically: a temporary file beside the file a
// symbolic link leads to, with that file's mode, renamed over it. The
// command table does -write's rewrites with it.
Expected<void> ReplaceFile(const std::string& path, std::string_view text);

// Module-private steps, declared here for the tests.

// The pinned text of one file; file names it in reports and warnings.
Expected<std::string> PinDockerfile(Executor& executor, const std::string& file, std::string_view text, bool closure);

}  // namespace brimlet
