// Speed: the pool is what lets virtual names resolve side by side (16 names
// in about a quarter of the one-after-the-other time, bench/README.md);
// measure a change with bench/resolve_bench.sh, which times the two builds
// in the same run, on all cores and with --cores 0,1.
#include "child_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fd.h"
#include "format.h"
#include "launch.h"

namespace brimlet {

size_t OnlineProcessors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  size_t count = n > 0 ? static_cast<size_t>(n) : 1;
  // A program held to fewer processors (taskset, a container's set) runs
  // no more children at once than it has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) count = std::min(count, static_cast<size_t>(allowed));
  }
  return count;
}

struct ChildPool::Child {
  explicit Child(Command c) : command(std::move(c)) {}
  Command command;
  std::optional<std::string> variable;  // its own, in place of the pool's
  enum State { kQueued, kRunning, kDone } state = kQueued;
  pid_t pid = -1;
  UniqueFd out;  // open until end of file or a failed read
  OutputBlocks blocks;
  std::optional<Failure> unread;  // why the output could not be read whole
  std::optional<Expected<Execution>> outcome;
};

ChildPool::ChildPool(size_t max_running, ReadFn read_fn)
    : max_(std::clamp<size_t>(max_running, 1, kMaxForwardedGroups)), read_(read_fn) {}

ChildPool::~ChildPool() { EndAll(); }

void ChildPool::Add(Command command, std::optional<std::string> variable) {
  children_.push_back(std::make_unique<Child>(std::move(command)));
  children_.back()->variable = std::move(variable);
  startQueued();
}

std::optional<Expected<Execution>> ChildPool::Take(std::string_view name, const std::vector<std::string>& args) {
  if (children_.empty()) return std::nullopt;
  Child& front = *children_.front();
  if (front.command.name != name || front.command.args != args) return std::nullopt;
  taking_ = true;  // the front is in its turn now
  startQueued();
  while (front.state != Child::kDone) {
    step();
    if (running_ == 0) startQueued();
  }
  taking_ = false;
  std::optional<Expected<Execution>> outcome = std::move(front.outcome);
  children_.pop_front();
  return outcome;
}

void ChildPool::EndAll() {
  for (const auto& c : children_) {
    if (c->state != Child::kRunning) continue;
    c->out.Reset();
    int status = 0;
    (void)EndGroupAndReap(c->pid, status);  // ended at once; its outcome is not asked for
    if (forwarding_) forwarding_->Ended(c->pid);
  }
  children_.clear();
  running_ = 0;
  finishForwarding();
}

void ChildPool::startQueued() {
  for (const auto& c : children_) {
    if (running_ >= max_) break;
    if (c->state != Child::kQueued) continue;
    // After a signal, Launch fails it: an earlier child fails the run first.
    if (!start(*c)) break;
  }
  if (running_ == 0) finishForwarding();
}

// As Run starts its child; a command that cannot start is done at once.
// One that lacks descriptors or processes while others run, or before its
// turn, waits in the queue, and from then on fewer run at once (down to
// one); false then. Only in its turn with nothing else running is it a
// failure.
bool ChildPool::start(Child& c) {
  const bool inTurn = taking_ && &c == children_.front().get() && running_ == 0;
  c.state = Child::kDone;
  const std::string variable = c.variable ? *c.variable : source_ ? source_() : variable_;
  Expected<Launched> child = Launch(c.command.name, c.command.args, variable, forwarding_, !inTurn);
  if (!child) {
    c.outcome = Unexpected(std::move(child).error());
    return true;
  }
  if (child->pid < 0) {
    c.state = Child::kQueued;
    max_ = std::max<size_t>(1, running_);
    return false;
  }
  // Read as it comes: the other children's pipes are read meanwhile.
  (void)fcntl(child->out.Get(), F_SETFL, O_NONBLOCK);
  c.pid = child->pid;
  c.out = std::move(child->out);
  c.state = Child::kRunning;
  ++running_;
  return true;
}

// One round: waits for output or an end from any running child, reads what
// came, and reaps the children whose output has ended.
void ChildPool::step() {
  std::vector<struct pollfd> fds;
  std::vector<Child*> owners;
  bool exiting = false;  // a child whose output ended is not yet reaped
  for (const auto& c : children_) {
    if (c->state != Child::kRunning) continue;
    if (c->out.Valid()) {
      fds.push_back({c->out.Get(), POLLIN, 0});
      owners.push_back(c.get());
    } else {
      exiting = true;
    }
  }
  if (!fds.empty()) {
    const int n = poll(fds.data(), fds.size(), exiting ? 1 : -1);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      // No way to wait for the output: each child's collecting has failed.
      const int err = errno;
      for (Child* c : owners) {
        c->unread = ReadOutputFailure(err).error();
        c->out.Reset();
      }
    }
    // Reads that were all short let the pipes fill for a moment.
    bool pause = n > 0;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Child& c = *owners[i];
      const ssize_t got = c.blocks.ReadOnce(c.out.Get(), read_);
      pause = pause && got > 0 && c.blocks.LastReadShort();
      if (got == 0) {
        c.out.Reset();
      } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
        c.unread = ReadOutputFailure(errno).error();
        c.out.Reset();
      }
    }
    if (pause) PauseForOutput(fds.data(), fds.size());
  } else if (exiting && running_ == 1) {
    return reapLast();
  } else if (exiting) {
    const struct timespec ts = {0, 1000L * 1000};
    (void)nanosleep(&ts, nullptr);
  }
  bool reaped = false;
  for (const auto& c : children_) {
    if (c->state == Child::kRunning && !c->out.Valid()) reaped = tryReap(*c) || reaped;
  }
  if (reaped) startQueued();
}

// The one running child has closed its output: waits for its end, passing
// signals on meanwhile, then reaps it.
void ChildPool::reapLast() {
  for (const auto& c : children_) {
    if (c->state != Child::kRunning) continue;
    // A failed wait is the reap's to report.
    (void)WaitExited(c->pid);
    if (tryReap(*c)) startQueued();
    return;
  }
}

// Reaps a child whose output has ended, if it has exited; its outcome is
// then what Run gives.
bool ChildPool::tryReap(Child& c) {
  forwarding_->Hold();  // its group is not signalled once its id is free
  const Expected<std::optional<int>> got = TryWaitChild(c.pid);
  if (got && !got->has_value()) {
    forwarding_->Ended(0);
    return false;
  }
  forwarding_->Ended(c.pid);
  --running_;
  c.state = Child::kDone;
  c.pid = -1;
  const Expected<int> waited = got ? Expected<int>(**got) : Expected<int>(Unexpected(got.error()));
  Expected<int> exit = RunOutcome(c.unread ? &*c.unread : nullptr, waited, forwarding_->Received());
  if (exit) {
    c.outcome = Execution{CmdLine(c.command.name, c.command.args), c.blocks.Take(), *exit};
  } else {
    c.outcome = Unexpected(std::move(exit).error());
  }
  return true;
}

// A signal received meanwhile stays ReceivedSignal(): the run's next step
// (a start, or the line) ends the run with it.
void ChildPool::finishForwarding() {
  if (!forwarding_) return;
  (void)forwarding_->Finish();
  forwarding_.reset();
}

}  // namespace brimlet
