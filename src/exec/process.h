// The live executor, BinExecutor: runs programs on the machine.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_pool.h"
#include "executor.h"
#include "launch.h"

namespace brimlet {

// Runs one program to its end with standard output and error captured
// together and standard input from /dev/null: a pool of one entry. Returns
// its record, also of a non-zero exit status, or the error text of a run
// that could not be started, was ended by a signal or whose output could
// not be read. The child's environment is the program's with LC_ALL=C and
// no LANGUAGE, so that apt's notices come in the wording they are read in,
// and variable ("NAME=VALUE", empty for none) in place of the program's own
// of that name. SIGTERM, SIGINT and SIGHUP received meanwhile are passed on
// to the child's process group; the run then reports the interruption once
// the child has ended.
Expected<Execution> Run(std::string_view name, const std::vector<std::string>& args, std::string_view variable = {},
                        ReadFn read_fn = ::read);

// What a live run consults around the commands it starts (the apt cache
// shared by a run is one): the environment variable each child gets, and
// whether a command's outcome is to be had again.
class ChildEnvironment {
 public:
  virtual ~ChildEnvironment() = default;
  // Before commands are added to pool: may run helpers of its own in pool
  // first. Fails only when the run is to end (a signal passed on to a
  // helper).
  virtual Expected<void> BeforeStart(ChildPool& pool, const std::string& base) = 0;
  // As each child starts: the variable ("NAME=VALUE") it gets, or base, the
  // executor's own (empty for none).
  virtual std::string Variable(const std::string& base) = 0;
  // Whether the children started now write what the later children read:
  // the next command is started alone, and the commands prefetched behind
  // it only once it has ended (and RunAgain is asked).
  virtual bool Writing() const = 0;
  // After the writer has ended: whether to run it again, the variable
  // having kept it from its own answer.
  virtual bool RunAgain() = 0;
};

class BinExecutor : public Executor {
 public:
  // At most max_running commands run at once.
  explicit BinExecutor(size_t max_running = OnlineProcessors());
  ~BinExecutor() override;

  // Run, shared, or the outcome of the prefetched run when the command is
  // the next one prefetched; a command that could not be run to its end is
  // Run's failure. With debug on, logs the record, also of a non-zero exit
  // status, which the caller reports through the record's Error; records
  // are logged in the order asked for, whatever order the children end in.
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override;
  void Prefetch(const std::vector<Command>& commands) override;
  void DropPrefetched() override;

  // From here on environment is consulted around every command (it goes
  // with the executor, after the children have ended).
  void SetChildEnvironment(std::unique_ptr<ChildEnvironment> environment);

  // Every child started from here on gets APT_CONFIG=config (a private apt
  // root's, apt_root.h; none again for ""), and a shared apt cache's
  // private configuration includes config first, in place of the caller's
  // APT_CONFIG; the commands started ahead under another are ended, and a
  // shared cache made under another configuration with them.
  void UseAptConfig(const std::string& config) override;
  // Every command in a child of the pool at once, as far as its slots go;
  // the run's child environment (a shared cache) is not consulted, as its
  // files hold another configuration's packages.
  std::vector<Expected<ExecutionPtr>> ExecEach(const std::vector<ConfiguredCommand>& commands) override;

 private:
  Expected<void> prepare();
  Expected<Execution> runCommand(std::string_view name, const std::vector<std::string>& args);
  std::string base_;  // "APT_CONFIG=..." or empty
  std::unique_ptr<ChildEnvironment> environment_;
  ChildPool pool_;
  // The command started to write what the later ones read, until it is
  // taken, and the commands prefetched behind it, started once it has ended.
  std::optional<Command> writer_;
  std::vector<Command> pending_;
};

}  // namespace brimlet
