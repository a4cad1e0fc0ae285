// The live executor, BinExecutor: runs programs on the machine.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor.h"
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

// How output is read from a descriptor; read(2) unless a test says otherwise.
using ReadFn = ssize_t (*)(int fd, void* buf, size_t count);

// What was read from a child's output: the bytes, and 0 or the error number
// of the read or allocation that stopped the collecting before end of file.
struct Collected {
  std::string out;
  int err = 0;
};
Collected CollectOutput(int fd, ReadFn read_fn);

// Runs one program to its end with standard output and error captured
// together and standard input from /dev/null. Returns its record, also of
// a non-zero exit status, or the error text of a run that could not be
// started, was ended by a signal or whose output could not be read.
// The child's environment is the program's with LC_ALL=C and no LANGUAGE,
// so that apt's notices come in the wording they are read in. SIGTERM,
// SIGINT and SIGHUP received meanwhile are passed on to the child's process
// group; the run then reports the interruption once the child has ended.
Expected<Execution> Run(std::string_view name, const std::vector<std::string>& arg, ReadFn read_fn = ::read);

// The error text of a child's wait status: none for exit status 0,
// "exit status N" or "signal: DESCRIPTION" with " (core dumped)" otherwise.
std::optional<std::string> WaitStatusError(int status);

// The error of a run whose child has ended: a failure to collect its output
// (read_err, an error number or 0) comes first, as it may be what ended the
// child; then a signal or another abnormal end. None for any exit status.
std::optional<std::string> OutcomeError(int read_err, int status);

// The number of online processors, at least 1, and no more than the
// program may run on.
size_t OnlineProcessors();

// Commands run side by side ahead of their turn: at most max_running at
// once (and kMaxForwardedGroups), started in the order added, every running
// child's output read as it comes, so that none waits on a full pipe while
// another is waited for. Each child starts as Run starts it, signals are
// passed on to all running children, and each outcome is what Run gives.
// Children not taken are killed and reaped by EndAll, by the destructor,
// and at exit.
class ChildPool {
 public:
  explicit ChildPool(size_t max_running);
  ~ChildPool();
  ChildPool(const ChildPool&) = delete;
  ChildPool& operator=(const ChildPool&) = delete;

  // Queues the command, and starts it when a slot is free.
  void Add(Command command);
  // When the first command not yet taken is (name, arg): its outcome, once
  // it has ended; otherwise none, and nothing is waited for.
  std::optional<Expected<Execution>> Take(std::string_view name, const std::vector<std::string>& arg);
  // Kills the children still running (their process groups) and reaps
  // them; drops the commands not taken.
  void EndAll();

  bool Empty() const { return children_.empty(); }
  // The most children that ran at once.
  size_t PeakRunning() const { return peak_; }

 private:
  struct Child;
  void startQueued();
  void start(Child& c);
  void step();
  bool tryReap(Child& c);
  void finishForwarding();
  static void endLive();  // at exit

  size_t max_;
  size_t running_ = 0;
  size_t peak_ = 0;
  int received_ = 0;  // a signal passed on: no more children start
  std::deque<std::unique_ptr<Child>> children_;
  std::optional<SignalForwarding> forwarding_;
  ChildPool* next_ = nullptr;  // the list of live pools ended at exit
};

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

 private:
  Expected<Execution> runCommand(std::string_view name, const std::vector<std::string>& arg);
  ChildPool pool_;
};

}  // namespace brimlet
