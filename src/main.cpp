// brimlet: prints the concrete packages and exact versions that apt's cache
// gives for a list of package names, as one sorted "name=version" line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apt.h"
#include "apt_cache.h"
#include "flags.h"
#include "install.h"
#include "log.h"
#include "names.h"
#include "pin_dockerfile.h"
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

// A live run shares one apt cache among its apt runs, written by its first:
// writing it costs a run nothing measurable (bench/README.md), so even a
// command that makes one apt run only writes it.
brimlet::Expected<std::unique_ptr<brimlet::Executor>> getExecutor(const std::string& replayFilename) {
  if (replayFilename.empty()) {
    auto live = std::make_unique<brimlet::BinExecutor>();
    live->SetChildEnvironment(std::make_unique<brimlet::SharedAptCache>());
    return std::unique_ptr<brimlet::Executor>(std::move(live));
  }
  auto replay = brimlet::NewReplayExecutor(replayFilename);
  if (!replay) return brimlet::Unexpected(std::move(replay).error());
  return std::move(*replay);
}

// Writes the line of pins, or ends the program with the failure. With debug
// on, the line is only written over a recording that is whole and in place.
int printPackages(const brimlet::Expected<brimlet::AptPackages>& pkgs) {
  if (!pkgs) brimlet::Fatal(pkgs.error());
  // A signal that came after the last command still ends the run.
  if (const int sig = brimlet::EndRunSignals(); sig != 0) brimlet::Fatal(brimlet::InterruptedText(sig));
  if (brimlet::Expected<void> recorded = brimlet::CheckLog(); !recorded) {
    brimlet::ReportWithDate(recorded.error().message);
    return 1;
  }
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
  const std::string invocation = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "brimlet";

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  brimlet::Expected<brimlet::CommandLine> parsed = brimlet::ParseFlags(args);
  if (!parsed) {
    (void)brimlet::WriteFully(STDERR_FILENO, parsed.error().message + "\n" + brimlet::Usage(invocation));
    return 2;
  }
  if (std::holds_alternative<brimlet::HelpRequest>(*parsed)) {
    (void)brimlet::WriteFully(STDERR_FILENO, brimlet::Usage(invocation));
    return 0;
  }
  if (std::holds_alternative<brimlet::VersionRequest>(*parsed)) {
    // Where standard output cannot be written there is nowhere else to say so.
    return brimlet::WriteFully(STDOUT_FILENO, brimlet::VersionLine(BRIMLET_VERSION)) == 0 ? 0 : 1;
  }
  // Neither help nor version: the flags of a run.
  const brimlet::Flags& flags = *std::get_if<brimlet::Flags>(&*parsed);
  if (flags.check && flags.write) {
    (void)brimlet::WriteFully(STDERR_FILENO,
                              "-check and -write cannot be used together\n" + brimlet::Usage(invocation));
    return 2;
  }

  // From here to the line, a signal ends the run with a report.
  brimlet::CatchRunSignals();
  const std::string logFilename = invocation + ".log";
  if (!flags.replayFilename.empty() && brimlet::ReplaysOwnLog(flags.replayFilename, logFilename)) {
    brimlet::ReportWithDate("replay file " + flags.replayFilename +
                            " is this run's own log and would be destroyed by it: "
                            "copy it elsewhere and replay the copy");
    return 1;
  }
  if (brimlet::Expected<const brimlet::Logger*> opened = brimlet::OpenLog(logFilename, flags.debug); !opened) {
    brimlet::ReportWithDate(opened.error().message);  // there is no log to hold it
    return 1;
  }
  brimlet::Expected<std::unique_ptr<brimlet::Executor>> found = getExecutor(flags.replayFilename);
  if (!found) brimlet::Fatal(found.error());
  std::unique_ptr<brimlet::Executor> executor = std::move(*found);

  const std::vector<std::string>& positional = flags.positional;
  if (positional.size() < 2) brimlet::Fatalf("Expected at least 2 non-flag arguments but found %d.", positional.size());

  const std::string& command = positional[0];
  if (command == "normalized-list" || command == "install-list") {
    std::vector<std::string> pkgNames(positional.begin() + 1, positional.end());
    // Checked before anything runs: apt reads some names as options or patterns.
    if (auto checked = brimlet::CheckNames(pkgNames); !checked) brimlet::Fatal(checked.error());
    if (command == "install-list")
      return printPackages(brimlet::GetInstallList(*executor, pkgNames, flags.noInstallRecommends));
    return printPackages(brimlet::GetAptPackages(*executor, pkgNames));
  }
  if (command == "pin-dockerfile") {
    brimlet::PinRequest request;
    request.mode = flags.write   ? brimlet::PinRequest::kWrite
                   : flags.check ? brimlet::PinRequest::kCheck
                                 : brimlet::PinRequest::kPrint;
    request.closure = flags.closure;
    request.files.assign(positional.begin() + 1, positional.end());
    if (request.mode == brimlet::PinRequest::kPrint && request.files.size() > 1)
      brimlet::Fatalf("pin-dockerfile prints one file; rewrite several with -write or check them with -check.");
    if (request.mode == brimlet::PinRequest::kWrite &&
        std::find(request.files.begin(), request.files.end(), "-") != request.files.end())
      brimlet::Fatalf("pin-dockerfile -write cannot rewrite standard input.");
    brimlet::Expected<int> status = brimlet::PinDockerfiles(*executor, request);
    if (!status) brimlet::Fatal(status.error());
    return *status;
  }
  brimlet::Fatalf("Command '%s' not recognized.", command);
}
