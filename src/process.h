// The live executor, BinExecutor: runs programs on the machine.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apt_cache.h"
#include "child_pool.h"
#include "executor.h"
#include "launch.h"
#include "signals.h"

namespace brimlet {

// Runs one program to its end with standard output and error captured
// together and standard input from /dev/null. Returns its record, also of
// a non-zero exit status, or the error text of a run that could not be
// started, was ended by a signal or whose output could not be read.
// The child's environment is the program's with LC_ALL=C and no LANGUAGE,
// so that apt's notices come in the wording they are read in. SIGTERM,
// SIGINT and SIGHUP received meanwhile are passed on to the child's process
// group; the run then reports the interruption once the child has ended.
Expected<Execution> Run(std::string_view name, const std::vector<std::string>& args, ReadFn read_fn = ::read);

class BinExecutor : public Executor {
 public:
  // At most max_running prefetched commands run at once.
  explicit BinExecutor(size_t max_running = OnlineProcessors()) : pool_(max_running) {}

  // Run, shared, or the outcome of the prefetched run when the command is
  // the next one prefetched; a command that could not be run to its end is
  // Run's failure. With debug on, logs the record, also of a non-zero exit
  // status, which the caller reports through the record's Error; records
  // are logged in the order asked for, whatever order the children end in.
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override;
  void Prefetch(const std::vector<Command>& commands) override;
  void DropPrefetched() override { pool_.EndAll(); }

  // From here on the run's apt runs share one apt cache where apt keeps
  // none (SharedAptCache), built beside the first command when it is known
  // to need more than one apt run and there is a processor to spare
  // (overlap), otherwise just before the second.
  void ShareAptCache(bool overlap);

  // Every child started from here on gets APT_CONFIG=config (a private apt
  // root's, apt_root.h); the commands started ahead under another are
  // ended. Not combined with ShareAptCache, which sets the variable itself.
  void UseAptConfig(const std::string& config) override;

 private:
  Expected<Execution> runCommand(std::string_view name, const std::vector<std::string>& args);
  // Before pool_, so that the pool's children have ended when it goes.
  std::unique_ptr<SharedAptCache> aptCache_;
  std::string aptConfig_;  // "APT_CONFIG=...", or empty
  ChildPool pool_;
};

}  // namespace brimlet
