// The live executor, BinExecutor: runs programs on the machine.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apt_cache.h"
#include "child_pool.h"
#include "executor.h"
#include "fd.h"
#include "launch.h"
#include "signals.h"

namespace brimlet {

// Finds the program for name: a name with a slash is used as it is, any
// other is looked up in PATH (SearchPath), and must be found at an absolute
// path. Returns the path, or the error text.
Expected<std::string> LookPath(std::string_view name);

// The first executable file named name (which has no slash) in PATH's
// directories, an empty entry standing for ".", with its path cleaned: the
// path as found, relative or absolute; none when there is no such file.
std::optional<std::string> SearchPath(std::string_view name);

// A child started as every live run starts it, and the read end of the pipe
// that carries its output.
struct Launched {
  pid_t pid = -1;
  UniqueFd out;
};

// Starts the program for name (LookPath) with arg, its output on a pipe,
// in the environment and signal state described at Run. forwarding holds
// the signals to pass on from just before the spawn (made here when empty)
// and then passes them on to the child's group as well; a forwarding made
// here ends with a failed spawn. Fails with the text of a command that
// cannot start.
Expected<Launched> Launch(std::string_view name, const std::vector<std::string>& arg,
                          std::optional<SignalForwarding>& forwarding);

// Runs one program to its end with standard output and error captured
// together and standard input from /dev/null. Returns its record, also of
// a non-zero exit status, or the error text of a run that could not be
// started, was ended by a signal or whose output could not be read.
// The child's environment is the program's with LC_ALL=C and no LANGUAGE,
// so that apt's notices come in the wording they are read in. SIGTERM,
// SIGINT and SIGHUP received meanwhile are passed on to the child's process
// group; the run then reports the interruption once the child has ended.
Expected<Execution> Run(std::string_view name, const std::vector<std::string>& arg, ReadFn read_fn = ::read);

class BinExecutor : public Executor {
 public:
  // At most max_running prefetched commands run at once.
  explicit BinExecutor(size_t max_running = OnlineProcessors()) : pool_(max_running) {}

  // Run, shared, or the outcome of the prefetched run when the command is
  // the next one prefetched; a command that could not be run to its end is
  // Run's failure. With debug on, logs the record, also of a non-zero exit
  // status, which the caller reports through the record's Error; records
  // are logged in the order asked for, whatever order the children end in.
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& arg) override;
  void Prefetch(const std::vector<Command>& commands) override;
  void DropPrefetched() override { pool_.EndAll(); }

  size_t PeakRunning() const { return pool_.PeakRunning(); }

  // From here on the run's apt runs share one apt cache where apt keeps
  // none (SharedAptCache), built beside the first command when there is a
  // processor to spare (overlap).
  void ShareAptCache(bool overlap = OnlineProcessors() > 1);

 private:
  Expected<Execution> runCommand(std::string_view name, const std::vector<std::string>& arg);
  // Before pool_, so that the pool's children have ended when it goes.
  std::unique_ptr<SharedAptCache> aptCache_;
  ChildPool pool_;
};

}  // namespace brimlet
