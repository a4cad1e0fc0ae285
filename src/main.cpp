// brimlet: prints the concrete packages and exact versions that apt's cache
// gives for a list of package names, as one sorted "name=version" line.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apt.h"
#include "flags.h"
#include "install.h"
#include "log.h"
#include "names.h"
#include "process.h"
#include "replay.h"
#include "signals.h"

namespace {

// Signals that would end the run where a write can fail instead: a reader
// that went away (SIGPIPE) and a file past its size limit (SIGXFSZ). The
// children start with default signal handling again.
void ignoreWriteSignals() {
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal and disposition
  (void)signal(SIGXFSZ, SIG_IGN);
}

brimlet::Expected<std::unique_ptr<brimlet::Executor>> getExecutor(const std::string& replayFilename) {
  if (replayFilename.empty()) {
    auto live = std::make_unique<brimlet::BinExecutor>();
    live->ShareAptCache();
    return std::unique_ptr<brimlet::Executor>(std::move(live));
  }
  auto replay = brimlet::NewReplayExecutor(replayFilename);
  if (!replay) return brimlet::Unexpected(std::move(replay).error());
  return std::move(*replay);
}

// Writes the line of pins, or ends the program with the failure.
int printPackages(const brimlet::Expected<brimlet::AptPackages>& pkgs) {
  if (!pkgs) brimlet::Fatal(pkgs.error());
  if (int err = brimlet::WriteFully(STDOUT_FILENO, pkgs->Serialize() + "\n"))
    brimlet::Fatalf("Unable to write the package list to standard output: %s.", brimlet::ErrnoText(err));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  brimlet::InitSignals();  // before any disposition changes: children inherit the ones started with
  ignoreWriteSignals();
  brimlet::InstallOutOfMemoryReport();

  // With an empty argument vector, or an empty first argument, there is no
  // invocation path; use the program's name so the usage text and the log
  // file still have one.
  const std::string invocation =
      argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "brimlet";

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  brimlet::ParseResult parsed = brimlet::ParseFlags(args);
  if (parsed.status == brimlet::ParseResult::kHelp) {
    (void)brimlet::WriteFully(STDERR_FILENO, brimlet::Usage(invocation));
    return 0;
  }
  if (parsed.status == brimlet::ParseResult::kVersion) {
    // Where standard output cannot be written there is nowhere else to say so.
    return brimlet::WriteFully(STDOUT_FILENO, brimlet::VersionLine(BRIMLET_VERSION)) == 0 ? 0 : 1;
  }
  if (parsed.status == brimlet::ParseResult::kError) {
    (void)brimlet::WriteFully(STDERR_FILENO, parsed.message + "\n" + brimlet::Usage(invocation));
    return 2;
  }
  const brimlet::Flags& flags = parsed.flags;

  const std::string logFilename = invocation + ".log";
  if (!flags.replayFilename.empty() && brimlet::ReplaysOwnLog(flags.replayFilename, logFilename)) {
    brimlet::ReportWithDate("replay file " + flags.replayFilename +
                            " is this run's own log and would be destroyed by it: "
                            "copy it elsewhere and replay the copy");
    return 1;
  }
  brimlet::Init(logFilename, flags.debug);
  brimlet::Expected<std::unique_ptr<brimlet::Executor>> found = getExecutor(flags.replayFilename);
  if (!found) brimlet::Fatal(found.error());
  std::unique_ptr<brimlet::Executor> executor = std::move(*found);

  const std::vector<std::string>& unparsedFlags = flags.unparsedFlags;
  if (unparsedFlags.size() < 2)
    brimlet::Fatalf("Expected at least 2 non-flag arguments but found %d.", unparsedFlags.size());

  const std::string& command = unparsedFlags[0];
  if (command == "normalized-list" || command == "install-list") {
    std::vector<std::string> pkgNames(unparsedFlags.begin() + 1, unparsedFlags.end());
    // Checked before anything runs: apt reads some names as options or patterns.
    if (auto checked = brimlet::CheckNames(pkgNames); !checked) brimlet::Fatal(checked.error());
    if (command == "install-list")
      return printPackages(brimlet::GetInstallList(*executor, pkgNames, flags.noInstallRecommends));
    return printPackages(brimlet::GetAptPackages(*executor, pkgNames));
  }
  brimlet::Fatalf("Command '%s' not recognized.", command);
}
