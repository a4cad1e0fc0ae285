// brimlet: prints the concrete packages and exact versions that apt's cache
// gives for a list of package names, as one sorted "name=version" line.
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apt_cache.h"
#include "archive.h"
#include "commands.h"
#include "flags.h"
#include "format.h"
#include "log.h"
#include "process.h"
#include "replay.h"
#include "run_root.h"
#include "signals.h"

namespace {

// Signals that would end the run where a write can fail instead: a reader
// that went away (SIGPIPE) and a file past its size limit (SIGXFSZ). The
// children start with default signal handling again.
void ignoreWriteSignals() {
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal and disposition
  (void)signal(SIGXFSZ, SIG_IGN);
}

// A live run shares one apt cache among its apt runs, written by its first
// where the command's row says a second surely follows; otherwise the first
// runs as it always does (no apt-config, no cache written) and a second, if
// one comes, writes it. A run for another release, architecture or time
// answers from a private apt root instead, made before its first command;
// the root keeps its own cache (run_root.h).
brimlet::Expected<std::unique_ptr<brimlet::Executor>> getExecutor(
    const std::string& replayFilename, bool severalAptRuns, const std::optional<brimlet::ArchiveRequest>& archive) {
  std::unique_ptr<brimlet::Executor> executor;
  if (replayFilename.empty()) {
    auto live = std::make_unique<brimlet::BinExecutor>();
    if (!archive) live->SetChildEnvironment(std::make_unique<brimlet::SharedAptCache>(severalAptRuns));
    executor = std::move(live);
  } else {
    auto replay = brimlet::NewReplayExecutor(replayFilename);
    if (!replay) return brimlet::Unexpected(std::move(replay).error());
    executor = std::move(*replay);
  }
  if (archive)
    executor = std::make_unique<brimlet::RootedExecutor>(std::move(executor), *archive, replayFilename.empty());
  return executor;
}

// Writes what the command's run returned (its files first, then its notes
// and its text),
// or ends the program with its failure; the same end for every command. A
// signal that came after the last child still ends the run, and with debug
// on nothing is written unless the recording is whole and in place.
int finishRun(const brimlet::Expected<brimlet::CommandOutput>& output) {
  if (!output) brimlet::Fatal(output.error());
  if (const int sig = brimlet::EndRunSignals(); sig != 0) brimlet::Fatal(brimlet::InterruptedText(sig));
  // The notes go to the log before it is checked, so that an entry that
  // cannot be written is this run's failure, as a warning's is.
  if (brimlet::DebugEnabled()) {
    for (const std::string& note : output->notes) brimlet::WriteEntry(note);
  }
  if (brimlet::Expected<void> recorded = brimlet::CheckLog(); !recorded) {
    brimlet::ReportWithDate(recorded.error().message);
    return 1;
  }
  if (output->commit) {
    if (brimlet::Expected<void> done = output->commit(); !done) brimlet::Fatal(done.error());
  }
  // A standard error that cannot be written loses the notes, as it loses a
  // warning, not the run.
  for (const std::string& note : output->notes) (void)brimlet::WriteFully(STDERR_FILENO, note);
  if (!output->text.empty()) {
    if (int err = brimlet::WriteFully(STDOUT_FILENO, output->text))
      brimlet::Fatalf("Unable to write %s to standard output: %s.", output->what, brimlet::ErrnoText(err));
  }
  return output->status;
}

// The report's sentence followed by the list of commands, for a command
// line that names none of them.
std::string withCommandList(const std::string& sentence) {
  std::string list = brimlet::CommandList();
  list.pop_back();  // the report's own newline ends it
  return sentence + "\n" + list;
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
  // The usage errors below write to standard error alone: where it cannot be
  // written there is nowhere else to say so, and the status still tells.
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
  const std::vector<std::string>& positional = flags.positional;
  const brimlet::CommandRow* command = positional.empty() ? nullptr : brimlet::FindCommand(positional[0]);
  if (command != nullptr) {
    if (brimlet::Expected<void> applies = brimlet::CheckFlagsApply(*command, flags); !applies) {
      (void)brimlet::WriteFully(STDERR_FILENO, applies.error().message + "\n" + brimlet::Usage(invocation));
      return 2;
    }
  }
  // -release, -arch and -snapshot: a value that names no release,
  // architecture or time is a usage error.
  const brimlet::Expected<std::optional<brimlet::ArchiveRequest>> archive =
      brimlet::ReadArchiveRequest(flags.release, flags.archs, flags.snapshot, std::time(nullptr));
  if (!archive) {
    (void)brimlet::WriteFully(STDERR_FILENO, archive.error().message + "\n" + brimlet::Usage(invocation));
    return 2;
  }

  // From here to the line, a signal ends the run with a report.
  brimlet::CatchRunSignals();
  const bool logChosen = !flags.logFilename.empty();
  const std::string logFilename = logChosen ? flags.logFilename : invocation + ".log";
  if (!flags.replayFilename.empty() && brimlet::ReplaysOwnLog(flags.replayFilename, logFilename)) {
    brimlet::ReportWithDate("replay file " + flags.replayFilename +
                            " is this run's own log and would be destroyed by it: "
                            "copy it elsewhere and replay the copy");
    return 1;
  }
  if (brimlet::Expected<const brimlet::Logger*> opened = brimlet::OpenLog(
          logFilename, flags.debug, logChosen ? brimlet::OldLog::kRegularFileOnly : brimlet::OldLog::kAny);
      !opened) {
    brimlet::ReportWithDate(opened.error().message);  // there is no log to hold it
    return 1;
  }
  const bool severalAptRuns =
      command != nullptr && command->aptRuns(flags, positional.empty() ? 0 : positional.size() - 1) > 1;
  brimlet::Expected<std::unique_ptr<brimlet::Executor>> found = getExecutor(
      flags.replayFilename, severalAptRuns, command != nullptr && command->ownRoots ? std::nullopt : *archive);
  if (!found) brimlet::Fatal(found.error());
  std::unique_ptr<brimlet::Executor> executor = std::move(*found);

  if (positional.size() < 2) {
    const std::string counted =
        brimlet::Sprintf("Expected at least 2 non-flag arguments but found %d.", positional.size());
    brimlet::Fatalf("%s", command != nullptr ? counted : withCommandList(counted));
  }
  if (command == nullptr)
    brimlet::Fatalf("%s", withCommandList(brimlet::Sprintf("Command '%s' not recognized.", positional[0])));
  const std::vector<std::string> operands(positional.begin() + 1, positional.end());
  return finishRun(command->run(*executor, flags, operands));
}
