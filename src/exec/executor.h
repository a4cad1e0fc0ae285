// The one way the program runs an external command: live or from a recording.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "record.h"

namespace brimlet {

// A command and the APT_CONFIG its child is to get (empty: the program's own).
struct ConfiguredCommand {
  std::string aptConfig;
  Command command;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // The command's record, a failed command's included (its Error() says so),
  // or why no record could be had (it did not start, a signal ended it, it
  // is not in the recording).
  virtual Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) = 0;

  // A hint: these commands are asked for next, in this order, and may be
  // started ahead of their Exec. Exec still answers each in its turn.
  virtual void Prefetch(const std::vector<Command>& /*commands*/) {}
  // Ends the commands started ahead that were not asked for.
  virtual void DropPrefetched() {}

  // From here on every child gets APT_CONFIG=config in its environment
  // (empty: the program's own value again), its command line unchanged, so
  // that records still key on it. An executor that starts no children (a
  // recording's) has nothing to change.
  virtual void UseAptConfig(const std::string& /*config*/) {}

  // Runs the commands side by side, each with its own APT_CONFIG, and hands
  // back their answers in the order given (recorded in that order), as Exec
  // would have; the configuration of the later children (UseAptConfig)
  // stays as it was, and what was started ahead is ended first. This one
  // answers each in turn through Exec, as an executor that starts no
  // children (a recording's) does; an executor that passes commands on to
  // another passes the batch on too.
  virtual std::vector<Expected<ExecutionPtr>> ExecEach(const std::vector<ConfiguredCommand>& commands);
};

// Runs the command and hands back its record when it ran and ended with
// status 0; one that could not run or that failed is the failure (a failed
// one's with the record's Error text).
Expected<ExecutionPtr> ExecSuccessful(Executor& executor, std::string_view name, const std::vector<std::string>& args);

}  // namespace brimlet
