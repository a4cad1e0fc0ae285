// Speed: every byte of every command's output passes through OutputBlocks.
// It serves the overhead budget (a run within 1.02 times the bare apt-cache)
// and the memory budget (a peak below 2 S + 16 MiB for S bytes of output) of
// bench/README.md; measure a change with bench/e2e.sh, the two builds
// alternated, and the output reading with bench/debug_stream.sh.
#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "format.h"
#include "path.h"
#include "signals.h"

extern char** environ;

namespace brimlet {

namespace {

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

}  // namespace

Expected<std::string> CollectOutput(int fd, ReadFn read_fn) {
  OutputBlocks blocks;
  if (Expected<void> read = blocks.ReadAll(fd, read_fn); !read) return Unexpected(std::move(read).error());
  return blocks.Take();
}

Unexpected ReadOutputFailure(int err) { return Fail("read output: " + ErrnoText(err)); }

OutputBlocks::~OutputBlocks() {
  for (const Block& b : blocks_) munmap(b.data, b.size);
}

Expected<void> OutputBlocks::ReadAll(int fd, ReadFn read_fn) {
  for (;;) {
    if (lastShort_) {
      struct pollfd hangup = {fd, 0, 0};
      PauseForOutput(&hangup, 1);
    }
    const ssize_t n = readInto(fd, read_fn);
    if (n == 0) return {};
    if (n < 0 && errno != EINTR) return ReadOutputFailure(errno);
  }
}

ssize_t OutputBlocks::ReadOnce(int fd, ReadFn read_fn) { return readInto(fd, read_fn); }

// One read into the last block's room; the byte count, 0 at end of file, or
// -1 with errno set.
ssize_t OutputBlocks::readInto(int fd, ReadFn read_fn) {
  lastShort_ = false;
  if (const int full = room(); full != 0) {
    errno = full;
    return -1;
  }
  Block& b = blocks_.back();
  const ssize_t n = read_fn(fd, b.data + b.used, b.size - b.used);
  if (n <= 0) return n;
  const size_t got = static_cast<size_t>(n);
  // A read that filled the block says nothing about the writer's pace.
  lastShort_ = got < kShortRead && b.used + got < b.size;
  b.used += got;
  total_ += got;
  return n;
}

void PauseForOutput(struct pollfd* fds, size_t count) {
  // Long enough for many small writes to gather, short against a run.
  constexpr long kPauseNanoseconds = 100L * 1000;
  for (size_t i = 0; i < count; ++i) fds[i].events = 0;
  const struct timespec ts = {0, kPauseNanoseconds};
  (void)ppoll(fds, count, &ts, nullptr);  // a timeout, a hang-up or a signal: all end the pause
}

// A block with room at the end: a new one when the last is full. The first
// block is small: most outputs fit in it. Returns 0 or the error number of
// the allocation.
int OutputBlocks::room() {
  if (!blocks_.empty() && blocks_.back().used < blocks_.back().size) return 0;
  const size_t size = blocks_.empty() ? kFirstBlockSize : kBlockSize;
  // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes fd -1
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno;
  blocks_.push_back({static_cast<char*>(p), size, 0});
  // cppcheck-suppress memleak ; the list of blocks owns the mapping now
  return 0;
}

std::string OutputBlocks::Take() {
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

namespace {

// The output pipe, its ends above the standard three descriptors; 0 or the
// error number.
int openOutputPipe(OutputPipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.Reset(aboveStdio(fds[0]));
  const int err = p.read.Valid() ? 0 : errno;
  p.write.Reset(aboveStdio(fds[1]));
  if (!p.read.Valid()) return err;
  if (!p.write.Valid()) return errno;
  // A larger pipe means fewer wake-ups for big outputs; failure is harmless.
  fcntl(p.read.Get(), F_SETPIPE_SZ, 1 << 20);
  return 0;
}

// Whether a start failed for want of descriptors or processes, which a
// later try, with fewer children running, may not lack.
bool isLimit(int err) { return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM; }

}  // namespace

namespace {

// Ends the group of a child that has ended but is not reaped, so that its
// id, the group's, cannot have been given to another process; then reaps it.
Expected<int> reapEnded(pid_t pid) {
  int status = 0;
  if (const int err = EndGroupAndReap(pid, status); err != 0) return Fail("wait: " + ErrnoText(err));
  return status;
}

}  // namespace

Expected<void> WaitExited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  return {};
}

Expected<int> WaitChild(pid_t pid) {
  if (Expected<void> exited = WaitExited(pid); !exited) return Unexpected(std::move(exited).error());
  return reapEnded(pid);
}

Expected<std::optional<int>> TryWaitChild(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
  }
  if (info.si_pid == 0) return std::optional<int>();
  Expected<int> status = reapEnded(pid);
  if (!status) return Unexpected(std::move(status).error());
  return std::optional<int>(*status);
}

Expected<void> CheckWaitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Fail(std::move(text));
  }
  return Fail("wait status " + std::to_string(status));
}

Expected<int> RunOutcome(const Failure* unread, const Expected<int>& waited, int received) {
  if (unread != nullptr) return Unexpected(*unread);
  if (!waited) return Unexpected(waited.error());
  const int status = *waited;
  if (!WIFEXITED(status)) return Unexpected(CheckWaitStatus(status).error());
  if (received != 0) return Fail(InterruptedText(received));
  return WEXITSTATUS(status);
}

namespace {

// A regular (non-directory) file that the effective user may execute.
bool isExecutableFile(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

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

namespace {

// A child's argument vector: argument zero is the name as given, not the
// path found; the others point into the caller's arguments.
class ArgVector {
 public:
  ArgVector(std::string_view name, const std::vector<std::string>& args) : argv0_(name) {
    argv_.reserve(args.size() + 2);
    argv_.push_back(argv0_.data());
    hasNul_ = argv0_.find('\0') != std::string::npos;
    for (const std::string& a : args) {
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

// The text of a failed start of path with error number err.
std::string forkExecError(const std::string& path, int err) { return "fork/exec " + path + ": " + ErrnoText(err); }

// The program's environment with LC_ALL=C and without LANGUAGE: apt's
// notices are read in its untranslated wording. The rest is passed as it is,
// but for the variable of extra ("NAME=VALUE", or empty), which replaces the
// program's own of that name; the vector points into extra.
std::vector<char*> childEnvironment(const std::string& extra) {
  static char cLocale[] = "LC_ALL=C";
  const std::string_view extraName = std::string_view(extra).substr(0, extra.find('=') + 1);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=")) continue;
    if (!extraName.empty() && entry.starts_with(extraName)) continue;
    env.push_back(*e);
  }
  if (!extra.empty()) env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(cLocale);
  env.push_back(nullptr);
  return env;
}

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

}  // namespace

Expected<Launched> Launch(std::string_view name, const std::vector<std::string>& args, std::string_view variable,
                          std::optional<SignalForwarding>& forwarding, bool ahead) {
  Expected<std::string> path = LookPath(name);
  if (!path) return Unexpected(std::move(path).error());
  const ArgVector argv(name, args);
  if (path->find('\0') != std::string::npos || argv.HasNul()) return Fail(forkExecError(*path, EINVAL));
  const auto lacking = [&](const std::string& why) -> Expected<Launched> {
    if (ahead) return Launched{};
    return FailLine("Error encountered starting " + CmdLine(name, args) + "\n" + why);
  };
  OutputPipe pipe;
  if (const int err = openOutputPipe(pipe); err != 0) {
    if (isLimit(err)) return lacking("pipe: " + ErrnoText(err));
    return Fail("pipe: " + ErrnoText(err));
  }

  const std::string extra(variable);
  std::vector<char*> envp = childEnvironment(extra);
  const bool held = forwarding.has_value();
  if (held) {
    forwarding->Hold();
  } else {
    forwarding.emplace();
  }
  // A signal that came before this start ends the run instead: it would
  // not reach the child.
  if (const int sig = ReceivedSignal(); sig != 0) {
    if (held) {
      forwarding->Ended(0);
    } else {
      forwarding.reset();
    }
    return Fail(InterruptedText(sig));
  }
  pid_t pid = -1;
  const int rc = spawnChild(pid, *path, argv.Get(), envp.data(), pipe.write.Get());
  pipe.write.Reset();
  if (rc != 0) {
    if (held) {
      forwarding->Ended(0);
    } else {
      forwarding.reset();
    }
    if (isLimit(rc)) return lacking(forkExecError(*path, rc));
    return Fail(forkExecError(*path, rc));
  }
  forwarding->Started(pid);
  return Launched{pid, std::move(pipe.read)};
}

}  // namespace brimlet
