#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "fd.h"
#include "format.h"
#include "log.h"
#include "path.h"
#include "signals.h"

extern char** environ;

namespace brimlet {

namespace {

// A regular (non-directory) file that the effective user may execute.
bool isExecutableFile(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string forkExecError(const std::string& path, int err) {
  return "fork/exec " + path + ": " + ErrnoText(err);
}

// Collects a pipe's bytes in fixed blocks mapped straight from the system,
// so that a huge output costs one copy and about its own size in memory:
// each block is released as soon as it has been copied into the result.
class OutputBlocks {
 public:
  OutputBlocks() = default;
  OutputBlocks(const OutputBlocks&) = delete;
  OutputBlocks& operator=(const OutputBlocks&) = delete;
  ~OutputBlocks() {
    for (const Block& b : blocks_) munmap(b.data, b.size);
  }

  // Reads fd to end of file. Returns 0, or the error number of a failed
  // read or allocation.
  // A writer that writes in small pieces (apt-cache writes about a line at a
  // time) would wake a waiting reader for each piece, and the wake-ups cost
  // it more than its own work; so after a short read the reader lets the
  // pipe fill for a moment, and it blocks in read only while the pipe is empty.
  // The pause waits for no data, only for the writer's close, so the end of
  // the output is not delayed by it.
  int ReadAll(int fd, ReadFn read_fn) {
    bool pause = false;
    for (;;) {
      if (pause) {
        struct pollfd hangup = {fd, 0, 0};
        const struct timespec ts = {0, kPauseNanoseconds};
        (void)ppoll(&hangup, 1, &ts, nullptr);  // a timeout, a hang-up or a signal: all end the pause
      }
      if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
        // The first block is small: most outputs fit in it.
        const size_t size = blocks_.empty() ? kFirstBlockSize : kBlockSize;
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes fd -1
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return errno;
        blocks_.push_back({static_cast<char*>(p), size, 0});
      }
      Block& b = blocks_.back();
      ssize_t n = read_fn(fd, b.data + b.used, b.size - b.used);
      // A read that filled the block says nothing about the writer's pace.
      pause = n > 0 && static_cast<size_t>(n) < kShortRead && b.used + static_cast<size_t>(n) < b.size;
      if (n > 0) {
        b.used += static_cast<size_t>(n);
        total_ += static_cast<size_t>(n);
      } else if (n == 0) {
        return 0;
      } else if (errno != EINTR) {
        return errno;
      }
    }
  }

  // One read into the blocks, for a descriptor that does not block:
  // returns the byte count, 0 at end of file, or -1 with err set (EAGAIN
  // and EINTR included, which are no failure).
  ssize_t ReadOnce(int fd, int& err) {
    if (const int full = room(); full != 0) {
      err = full;
      return -1;
    }
    Block& b = blocks_.back();
    const ssize_t n = ::read(fd, b.data + b.used, b.size - b.used);
    if (n < 0) {
      err = errno;
      return -1;
    }
    b.used += static_cast<size_t>(n);
    total_ += static_cast<size_t>(n);
    return n;
  }

  // A block with room at the end: a new one when the last is full.
  // Returns 0 or the error number of the allocation.
  int room() {
    if (!blocks_.empty() && blocks_.back().used < blocks_.back().size) return 0;
    const size_t size = blocks_.empty() ? kFirstBlockSize : kBlockSize;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes fd -1
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return errno;
    blocks_.push_back({static_cast<char*>(p), size, 0});
    // cppcheck-suppress memleak ; the list of blocks owns the mapping now
    return 0;
  }

  std::string Take() {
    std::string out;
    out.reserve(total_);
    for (const Block& b : blocks_) {
      out.append(b.data, b.used);
      munmap(b.data, b.size);
    }
    blocks_.clear();
    total_ = 0;
    return out;
  }

 private:
  static constexpr size_t kFirstBlockSize = size_t{64} << 10;
  static constexpr size_t kBlockSize = size_t{4} << 20;

 public:
  // A read below this size means the writer is slower than the reader.
  static constexpr size_t kShortRead = size_t{64} << 10;
  // Long enough for many small writes to gather, short against a run.
  static constexpr long kPauseNanoseconds = 100L * 1000;

 private:
  struct Block {
    char* data;
    size_t size;
    size_t used;
  };
  std::vector<Block> blocks_;
  size_t total_ = 0;
};

// Moves a descriptor above the standard three so that setting up the
// child's 0, 1 and 2 can never clobber it.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// The pipe that carries a child's output, both ends close-on-exec.
struct OutputPipe {
  UniqueFd read;
  UniqueFd write;
};

Expected<OutputPipe> openOutputPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  OutputPipe p{UniqueFd(aboveStdio(fds[0])), UniqueFd(aboveStdio(fds[1]))};
  if (!p.read.Valid() || !p.write.Valid()) return Fail("pipe: " + ErrnoText(errno));
  // A larger pipe means fewer wake-ups for big outputs; failure is harmless.
  fcntl(p.read.Get(), F_SETPIPE_SZ, 1 << 20);
  return p;
}

// A child's argument vector: argument zero is the name as given, not the
// path found; the others point into the caller's arguments.
class ArgVector {
 public:
  ArgVector(std::string_view name, const std::vector<std::string>& arg) : argv0_(name) {
    argv_.reserve(arg.size() + 2);
    argv_.push_back(argv0_.data());
    hasNul_ = argv0_.find('\0') != std::string::npos;
    for (const std::string& a : arg) {
      hasNul_ = hasNul_ || a.find('\0') != std::string::npos;
      argv_.push_back(const_cast<char*>(a.c_str()));
    }
    argv_.push_back(nullptr);
  }
  ArgVector(const ArgVector&) = delete;
  ArgVector& operator=(const ArgVector&) = delete;

  // Whether an argument holds a NUL byte, which no exec can pass on.
  bool HasNul() const { return hasNul_; }
  char* const* Get() const { return argv_.data(); }

 private:
  std::string argv0_;
  std::vector<char*> argv_;
  bool hasNul_ = false;
};

// The program's environment with LC_ALL=C and without LANGUAGE: apt's
// notices are read in its untranslated wording. The rest is passed as it is.
std::vector<char*> childEnvironment() {
  static char cLocale[] = "LC_ALL=C";
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=")) continue;
    env.push_back(*e);
  }
  env.push_back(cLocale);
  env.push_back(nullptr);
  return env;
}

// One of posix_spawn's objects (file actions, attributes), made by Init
// and destroyed by Destroy when it goes; rc is Init's result.
template <typename T, auto Init, auto Destroy>
struct SpawnObject {
  T value;
  int rc = Init(&value);
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (rc == 0) Destroy(&value);
  }
};
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Starts path with stdin from /dev/null and stdout and stderr on out_fd,
// nothing else inherited, in a process group of its own (so that a signal
// passed on reaches its descendants too), with the signal dispositions of
// ChildDefaultSignals and no signal blocked. Returns 0 or an error number.
int spawnChild(pid_t& pid, const std::string& path, char* const argv[], char* const envp[], int out_fd) {
  SpawnFileActions fa;
  if (fa.rc != 0) return fa.rc;
  SpawnAttributes sa;
  if (sa.rc != 0) return sa.rc;
  const sigset_t defaults = ChildDefaultSignals();
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawn_file_actions_addopen(&fa.value, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.value, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.value, out_fd, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.value, 3);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.value, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.value, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&sa.value, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&sa.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // posix_spawn, not posix_spawnp: a file in no executable format must
  // fail with ENOEXEC rather than be handed to the shell.
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa.value, &sa.value, argv, envp);
  return rc;
}

// Reaps the child into status; returns 0 or the error number of the wait.
int waitChild(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The error of a run whose child has been waited for: a failed wait, unless
// collecting the output failed first; then OutcomeError; then a signal
// passed on, which the child outlived or that came as it ended on its own.
std::optional<std::string> runError(int wait_err, int read_err, int status, int received) {
  if (wait_err != 0 && read_err == 0) return "wait: " + ErrnoText(wait_err);
  if (auto failed = OutcomeError(read_err, status)) return failed;
  if (received != 0) return "interrupted by signal: " + SignalDescription(received);
  return std::nullopt;
}

}  // namespace

Collected CollectOutput(int fd, ReadFn read_fn) {
  OutputBlocks blocks;
  Collected c;
  c.err = blocks.ReadAll(fd, read_fn);
  c.out = blocks.Take();
  return c;
}

std::optional<std::string> SearchPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view dir = list.substr(start, end - start);
    start = end + 1;
    std::string dir_s(dir.empty() ? "." : dir);
    std::string candidate = CleanPath(dir_s + "/" + std::string(name));
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

Expected<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::optional<std::string> found = SearchPath(name);
  if (!found) return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
  if (found->front() != '/')
    return Fail("exec: " + Quote(name) + ": cannot run executable found relative to current directory");
  return std::move(*found);
}

std::optional<std::string> WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

std::optional<std::string> OutcomeError(int read_err, int status) {
  if (read_err != 0) return "read output: " + ErrnoText(read_err);
  if (WIFEXITED(status)) return std::nullopt;
  return WaitStatusError(status);
}

Expected<Execution> Run(std::string_view name, const std::vector<std::string>& arg, ReadFn read_fn) {
  Expected<std::string> path = LookPath(name);
  if (!path) return Unexpected(std::move(path).error());
  const ArgVector argv(name, arg);
  if (path->find('\0') != std::string::npos || argv.HasNul()) return Fail(forkExecError(*path, EINVAL));
  Expected<OutputPipe> pipe = openOutputPipe();
  if (!pipe) return Unexpected(std::move(pipe).error());

  std::vector<char*> envp = childEnvironment();
  SignalForwarding forwarding;
  pid_t pid = -1;
  const int rc = spawnChild(pid, *path, argv.Get(), envp.data(), pipe->write.Get());
  pipe->write.Reset();
  if (rc != 0) {
    pipe->read.Reset();
    (void)forwarding.Finish();
    return Fail(forkExecError(*path, rc));
  }
  forwarding.Started(pid);
  // The child is starting; meanwhile an earlier log's storage can be freed.
  ReleaseRemovedLog();

  // Drain to end of file first (a child filling the pipe would otherwise
  // block for ever), then reap the child; both must happen.
  Collected out = CollectOutput(pipe->read.Get(), read_fn);
  pipe->read.Reset();
  int status = 0;
  const int wait_err = waitChild(pid, status);
  const int received = forwarding.Finish();
  if (auto failed = runError(wait_err, out.err, status, received)) return Fail(std::move(*failed));
  return Execution{CmdLine(name, arg), std::move(out.out), WEXITSTATUS(status)};
}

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
  enum State { kQueued, kRunning, kDone } state = kQueued;
  pid_t pid = -1;
  UniqueFd out;  // open until end of file or a failed read
  OutputBlocks blocks;
  int readErr = 0;
  std::optional<Expected<Execution>> outcome;
};

// The pools alive, ended at exit: a fatal report on the way must leave no
// child running.
namespace {
ChildPool* livePools = nullptr;
}  // namespace

void ChildPool::endLive() {
  for (ChildPool* p = livePools; p != nullptr; p = p->next_) p->EndAll();
}

ChildPool::ChildPool(size_t max_running)
    : max_(std::clamp<size_t>(max_running, 1, kMaxForwardedGroups)) {
  static const bool registered = std::atexit(endLive) == 0;
  (void)registered;
  next_ = livePools;
  livePools = this;
}

ChildPool::~ChildPool() {
  EndAll();
  for (ChildPool** p = &livePools; *p != nullptr; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
}

void ChildPool::Add(Command command) {
  children_.push_back(std::make_unique<Child>(std::move(command)));
  startQueued();
}

std::optional<Expected<Execution>> ChildPool::Take(std::string_view name, const std::vector<std::string>& arg) {
  if (children_.empty()) return std::nullopt;
  Child& front = *children_.front();
  if (front.command.name != name || front.command.arg != arg) return std::nullopt;
  startQueued();
  while (front.state != Child::kDone) {
    step();
    if (running_ == 0) startQueued();
  }
  std::optional<Expected<Execution>> outcome = std::move(front.outcome);
  children_.pop_front();
  return outcome;
}

void ChildPool::EndAll() {
  for (const auto& c : children_) {
    if (c->state == Child::kRunning) (void)kill(-c->pid, SIGKILL);
  }
  for (const auto& c : children_) {
    if (c->state != Child::kRunning) continue;
    c->out.Reset();
    int status = 0;
    (void)waitChild(c->pid, status);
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
    if (received_ != 0) {
      // An earlier child was running when the signal came, and fails the run first.
      c->outcome = Fail("interrupted by signal: " + SignalDescription(received_));
      c->state = Child::kDone;
      continue;
    }
    start(*c);
  }
  if (running_ == 0) finishForwarding();
}

// As Run starts its child; a command that cannot start is done at once.
void ChildPool::start(Child& c) {
  c.state = Child::kDone;
  Expected<std::string> path = LookPath(c.command.name);
  if (!path) {
    c.outcome = Unexpected(std::move(path).error());
    return;
  }
  const ArgVector argv(c.command.name, c.command.arg);
  if (path->find('\0') != std::string::npos || argv.HasNul()) {
    c.outcome = Fail(forkExecError(*path, EINVAL));
    return;
  }
  Expected<OutputPipe> pipe = openOutputPipe();
  if (!pipe) {
    c.outcome = Unexpected(std::move(pipe).error());
    return;
  }
  std::vector<char*> envp = childEnvironment();
  if (forwarding_) {
    forwarding_->Hold();
  } else {
    forwarding_.emplace();
  }
  pid_t pid = -1;
  const int rc = spawnChild(pid, *path, argv.Get(), envp.data(), pipe->write.Get());
  pipe->write.Reset();
  if (rc != 0) {
    forwarding_->Ended(0);
    c.outcome = Fail(forkExecError(*path, rc));
    return;
  }
  forwarding_->Started(pid);
  ReleaseRemovedLog();
  // Read as it comes: the other children's pipes are read meanwhile.
  (void)fcntl(pipe->read.Get(), F_SETFL, O_NONBLOCK);
  c.pid = pid;
  c.out = std::move(pipe->read);
  c.state = Child::kRunning;
  peak_ = std::max(peak_, ++running_);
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
        c->readErr = err;
        c->out.Reset();
      }
    }
    // Small writes wake the reader for each piece; as Run does, it lets the
    // pipes fill for a moment after reads that were all short.
    bool pause = n > 0;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Child& c = *owners[i];
      int err = 0;
      const ssize_t got = c.blocks.ReadOnce(c.out.Get(), err);
      if (got > 0) {
        pause = pause && static_cast<size_t>(got) < OutputBlocks::kShortRead;
      } else if (got == 0) {
        c.out.Reset();
        pause = false;
      } else if (err != EAGAIN && err != EINTR) {
        c.readErr = err;
        c.out.Reset();
        pause = false;
      }
    }
    if (pause) {
      for (struct pollfd& p : fds) p.events = 0;
      const struct timespec ts = {0, OutputBlocks::kPauseNanoseconds};
      (void)ppoll(fds.data(), fds.size(), &ts, nullptr);  // a timeout, a hang-up or a signal: all end it
    }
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

// Reaps a child whose output has ended, if it has exited; its outcome is
// then what Run gives.
bool ChildPool::tryReap(Child& c) {
  forwarding_->Hold();  // its group is not signalled once its id is free
  int status = 0;
  pid_t got;
  do {
    got = waitpid(c.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    forwarding_->Ended(0);
    return false;
  }
  const int wait_err = got < 0 ? errno : 0;
  forwarding_->Ended(c.pid);
  --running_;
  if (const int received = forwarding_->Received(); received != 0) received_ = received;
  c.state = Child::kDone;
  c.pid = -1;
  if (auto failed = runError(wait_err, c.readErr, status, received_)) {
    c.outcome = Fail(std::move(*failed));
  } else {
    c.outcome = Execution{CmdLine(c.command.name, c.command.arg), c.blocks.Take(), WEXITSTATUS(status)};
  }
  return true;
}

void ChildPool::finishForwarding() {
  if (!forwarding_) return;
  (void)forwarding_->Finish();
  forwarding_.reset();
  received_ = 0;
}

void BinExecutor::Prefetch(const std::vector<Command>& commands) {
  for (const Command& c : commands) pool_.Add(c);
}

Expected<Execution> BinExecutor::runCommand(std::string_view name, const std::vector<std::string>& arg) {
  if (std::optional<Expected<Execution>> fetched = pool_.Take(name, arg)) return std::move(*fetched);
  // Not the command prefetched next: the hint no longer holds.
  pool_.EndAll();
  return Run(name, arg);
}

Expected<ExecutionPtr> BinExecutor::Exec(std::string_view name, const std::vector<std::string>& arg) {
  Expected<Execution> ran = runCommand(name, arg);
  if (!ran) return Unexpected(std::move(ran).error());
  auto execution = std::make_shared<const Execution>(std::move(*ran));
  DebugLazyPieces([&](const auto& put) { return WriteDebugRecord(*execution, put); });
  return execution;
}

}  // namespace brimlet
