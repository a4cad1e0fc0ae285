// brimlet: prints the concrete packages and exact versions that apt's cache
// gives for a list of package names, as one sorted "name=version" line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cmd/brimlet/flags.h"
#include "internal/common/apt.h"
#include "internal/exec/binexecutor.h"
#include "internal/exec/replayexecutor.h"
#include "internal/logging/logger.h"

namespace {

// Writes text whole; a failed write (a closed or broken pipe) is ignored.
void WriteOut(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::unique_ptr<exec::Executor> getExecutor(const std::string& replayFilename) {
  if (replayFilename.empty()) return std::make_unique<exec::BinExecutor>();
  return exec::NewReplayExecutor(replayFilename);
}

}  // namespace

int main(int argc, char** argv) {
  // Our own writes report a closed reader as an error, which is ignored;
  // the children start with default signal handling again.
  (void)signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal and disposition

  // With an empty argument vector there is no invocation path; use the
  // program's name so the usage text and the log file still have one.
  const std::string invocation = argc > 0 && argv[0] != nullptr ? argv[0] : "brimlet";
  logging::SetLogFilepath(invocation);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  cli::ParseResult parsed = cli::ParseFlags(args);
  if (parsed.status == cli::ParseResult::kHelp) {
    WriteOut(STDERR_FILENO, cli::Usage(invocation));
    return 0;
  }
  if (parsed.status == cli::ParseResult::kError) {
    WriteOut(STDERR_FILENO, parsed.message + "\n" + cli::Usage(invocation));
    return 2;
  }
  const cli::Flags& flags = parsed.flags;

  logging::Init(invocation + ".log", flags.debug);
  std::unique_ptr<exec::Executor> executor = getExecutor(flags.replayFilename);

  const std::vector<std::string>& unparsedFlags = flags.unparsedFlags;
  if (unparsedFlags.size() < 2)
    logging::Fatalf("Expected at least 2 non-flag arguments but found %d.", unparsedFlags.size());

  const std::string& command = unparsedFlags[0];
  if (command == "normalized-list") {
    std::vector<std::string> pkgNames(unparsedFlags.begin() + 1, unparsedFlags.end());
    // Checked before anything runs: apt reads some names as options or patterns.
    if (auto err = common::CheckNames(pkgNames)) logging::Fatalf("%s", *err);
    auto [pkgs, err] = common::GetAptPackages(*executor, pkgNames);
    if (err) {
      logging::Fatalf(
          "Encountered error resolving some or all package names, see combined "
          "std[out,err] below.\n%s",
          *err);
    }
    WriteOut(STDOUT_FILENO, pkgs.Serialize() + "\n");
    return 0;
  }
  logging::Fatalf("Command '%s' not recognized.", command);
}
