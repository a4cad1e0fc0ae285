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
#include "files.h"
#include "package.h"
#include "run_root.h"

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
  // no root is made).
  bool live = true;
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

// A file's new text, for -write: the file as it was read (its name, bytes
// and identity, which ReplaceFiles checks again) and the text to put there.
struct PinnedFile {
  FileText file;
  std::string text;
};

// What a run hands main: the text to write on standard output, -check's
// rows for standard error, the files to rewrite, and the exit status.
struct PinOutput {
  std::string text;                  // the pinned file, or -check's diffs
  std::vector<std::string> rows;     // -check: one per change (ChangeRow), each with its newline
  std::vector<PinnedFile> rewrites;  // -write: each file that changes, for ReplaceFiles
  int status = 0;                    // 0, or kPinsStale for -check
};

// Reads every file, then pins them together: each archive's names (per
// target release) listed in one run for all the files, and with -closure
// every file's simulations of an archive hinted at once; each file's
// reports and warnings as a run of that file alone gives them, in the
// order of the files. Then makes the text to print (the pinned file,
// or -check's diffs and rows) or the list of files to rewrite (-write). It writes
// nothing itself: main does, after its end-of-run checks, as for every
// command, so a run that fails changes no file.
Expected<PinOutput> PinDockerfiles(Executor& executor, const PinRequest& request);

// The files of a run's rewrites, replaced together by ReplaceFiles (every
// one or none, each only while it is still as it was read): the command
// table does -write's rewrites with it.
Expected<void> ReplacePinnedFiles(const std::vector<PinnedFile>& rewrites);

// Module-private steps, declared here for the tests.

// One pin that changes the file: the line of its operand (of its command
// for a pin of the closure), the pin with its origin, and the version the
// operand was written with (empty when it had none, or for the closure).
struct PinChange {
  size_t line = 0;
  AptPackage pin;
  std::string before;
};

// One file pinned: its text, its changes command by command (each
// command's operands in their order and then its closure), and what it
// leaves unpinned.
struct PinnedText {
  std::string text;
  std::vector<PinChange> changes;
  // Each warning that says an install is not fully pinned (FILE:LINE: TEXT,
  // as warned), for -strict.
  std::vector<std::string> unpinned;
};

// The pinned text of one file; file names it in reports and warnings.
// Warns of each operand replaced by the provider of a virtual name, naming
// all its providers where there are several. Each stage is pinned from its
// own archive: the machine's apt where that is the machine's own, else a
// private apt root made for it (apt_root.h).
// roots holds the run's roots, shared by the stages (and files) of one archive.
Expected<PinnedText> PinDockerfile(Executor& executor, RunRoots& roots, const std::string& file, std::string_view text,
                                   const PinOptions& options);

// -check's row of one change: "FILE:LINE: NAME[:ARCH] OLD -> NEW (WHY)",
// OLD "(none)" for an operand without a version, WHY "asked", "provider of
// NAME" or "dependency of -closure"; with its newline.
std::string ChangeRow(const std::string& file, const PinChange& change);

}  // namespace brimlet
