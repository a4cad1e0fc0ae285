// pin-dockerfile: every package operand of a Dockerfile's install commands
// pinned to the version apt would install, the file printed, rewritten in
// place or checked.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "executor.h"

namespace brimlet {

// The release this machine's apt serves, as its os-release names it: a
// stage of that release, this machine's architectures and no snapshot is
// pinned on the machine's apt itself.
struct MachineRelease {
  std::string distribution;  // "debian", "ubuntu"; "" when it is neither
  std::string release;       // its code name
  bool operator==(const MachineRelease&) const = default;
};

// The machine's release from an os-release text (ID, VERSION_CODENAME; a
// Debian testing or unstable without a code name reads as sid).
MachineRelease ReadMachineRelease(std::string_view osRelease);

// The machine's release from $BRIMLET_OS_RELEASE, else /etc/os-release,
// else /usr/lib/os-release; empty where none can be read.
MachineRelease ThisMachineRelease();

struct PinOptions {
  bool closure = false;  // add the pins of what each install brings in
  // -closure against this machine's installed packages, not the stage's
  // release's minimal installed set.
  bool installedHere = false;
  // -snapshot's stamp (YYYYMMDDTHHMMSSZ): every stamp the file names is
  // moved to it, and its stages pinned at it; "" keeps each stage's own.
  std::string snapshot;
  MachineRelease machine;
  // -release and -arch: the archive of the stages whose base names no
  // release (else this machine's apt); a code name FindRelease knows, the
  // native architecture first. Empty: not given.
  std::string release;
  std::vector<std::string> archs;
  // Whether the executor runs commands (else a recording answers them and
  // no root's lists are fetched), and the user's cache directory for the
  // roots' kept lists ("": $XDG_CACHE_HOME, else ~/.cache).
  bool live = true;
  std::string cacheHome;
};

struct PinRequest {
  enum Mode { kPrint, kWrite, kCheck };
  Mode mode = kPrint;
  PinOptions options;
  // -strict: every warning that an install is not fully pinned is a change
  // for -check, listed after the diffs.
  bool strict = false;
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

// One file pinned: its new text, and each warning that says an install of
// it is not fully pinned (FILE:LINE: TEXT, as warned), for -strict.
struct PinnedText {
  std::string text;
  std::vector<std::string> unpinned;
};

// The pinned text of one file; file names it in reports and warnings. Each
// stage is pinned from its own archive: the machine's apt where that is the
// machine's own, else a private apt root made for it (apt_root.h).
Expected<PinnedText> PinDockerfile(Executor& executor, const std::string& file, std::string_view text,
                                   const PinOptions& options);

}  // namespace brimlet
