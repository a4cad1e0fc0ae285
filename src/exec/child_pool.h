// Commands run side by side ahead of their turn, in children of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "launch.h"
#include "record.h"
#include "signals.h"

namespace brimlet {

// The number of online processors, at least 1, and no more than the
// program may run on.
size_t OnlineProcessors();

// The one runner of children: every live command, and Run's one child, is
// an entry of a pool. At most max_running at once (and kMaxForwardedGroups),
// started in the order added (Launch), every running child's output read
// as it comes with read_fn, so that none waits on a full pipe while another
// is waited for. Signals are passed on to every child from its start until
// it is reaped. A child started ahead of its turn that lacks descriptors or
// processes waits in the queue, and from then on fewer run at once, down to
// one; only in its turn, with nothing else running, is that a failure.
// Children not taken are ended and reaped (EndGroupAndReap) by EndAll and
// by the destructor; at every end of the program the end clean-up of the
// signals' forwarding does the same for every running child.
class ChildPool {
 public:
  explicit ChildPool(size_t max_running, ReadFn read_fn = ::read);
  ~ChildPool();
  ChildPool(const ChildPool&) = delete;
  ChildPool& operator=(const ChildPool&) = delete;

  // The variable ("NAME=VALUE", empty for none) that the children started
  // from now on get in place of the program's own of that name.
  void SetVariable(std::string variable) {
    variable_ = std::move(variable);
    source_ = nullptr;
  }
  // From now on source gives each child's variable as it starts.
  void SetVariableSource(std::function<std::string()> source) { source_ = std::move(source); }

  // Queues the command, and starts it when a slot is free; with variable,
  // the child gets that one ("NAME=VALUE", empty for none) in place of the
  // pool's.
  void Add(Command command, std::optional<std::string> variable = std::nullopt);
  // When the first command not yet taken is (name, args): its outcome, once
  // it has ended; otherwise none, and nothing is waited for.
  std::optional<Expected<Execution>> Take(std::string_view name, const std::vector<std::string>& args);
  // Kills the children still running (their process groups) and reaps
  // them; drops the commands not taken.
  void EndAll();

 private:
  struct Child;
  void startQueued();
  bool start(Child& c);
  void step();
  bool tryReap(Child& c);
  void reapLast();
  void finishForwarding();

  size_t max_;
  ReadFn read_;
  std::string variable_;
  std::function<std::string()> source_;
  size_t running_ = 0;
  bool taking_ = false;  // Take waits for the front child
  std::deque<std::unique_ptr<Child>> children_;
  std::optional<SignalForwarding> forwarding_;
};

}  // namespace brimlet
