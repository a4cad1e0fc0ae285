// The commands: one table whose rows say what each command is for, which
// flags beyond the general ones apply to it, how many apt runs it surely
// makes, and how it runs. main finds the row, refuses the flags that do not
// apply, builds the shared apt cache only for a row that surely makes a
// second apt run, and alone writes the text a row's run returns, after the
// same end-of-run checks for every command.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executor.h"
#include "flags.h"

namespace brimlet {

// What a command's run hands main to write on standard output.
struct CommandOutput {
  // What else the run changes, done by main after the end-of-run checks and
  // before the text is written (-write's rewrites); none when empty.
  std::function<Expected<void>()> commit;
  std::string text;  // written as it is; nothing when empty
  // Lines for standard error beside the text (-check's rows), each with its
  // newline: written just before it, and with debug on logged as a
  // warning is.
  std::vector<std::string> notes;
  int status = 0;         // the exit status once it is written
  std::string_view what;  // names the text in the report of a failed write
};

struct CommandRow {
  std::string_view name;
  std::string_view operands;  // as the usage text shows them: "NAME..."
  std::string_view purpose;   // one line
  // The flags that apply to this command besides the general ones
  // (IsGeneralFlag), in byte order.
  std::span<const std::string_view> flags;
  // How many apt runs a run with these flags and operands is to be counted
  // on for: surely, or with several names asked of normalized-list (where a
  // virtual name among them brings its resolver and its provider's listing)
  // likely. The run's first apt run writes the shared apt cache only where
  // a second is counted on: writing it costs a one-run command about 4% of
  // its time, a later run without it most of a second (bench/README.md).
  int (*aptRuns)(const Flags& flags, size_t operands);
  // The run: operands are the positional arguments after the command, at
  // least one.
  Expected<CommandOutput> (*run)(Executor& executor, const Flags& flags, const std::vector<std::string>& operands);
  // Whether the run makes its private apt roots itself (pin-dockerfile, one
  // per stage archive) and reads -release, -arch and -snapshot for that;
  // else main answers all of it from the one root the flags ask for.
  bool ownRoots = false;
};

// Every command, in byte order of the names.
std::span<const CommandRow> Commands();

// The row of the command named so, or null.
const CommandRow* FindCommand(std::string_view name);

// Refuses the first flag given that neither is general nor applies to
// command; the message is a usage error's (status 2, with the usage text).
Expected<void> CheckFlagsApply(const CommandRow& command, const Flags& flags);

// "Commands:" and one entry per command, in the form of the flags' entries.
std::string CommandList();

// The usage text: the flags' part, then the commands.
std::string Usage(std::string_view invocation_path);

}  // namespace brimlet
