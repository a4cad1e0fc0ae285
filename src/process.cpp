#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <utility>

#include "format.h"
#include "log.h"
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
  // A read below this size means the writer is slower than the reader.
  static constexpr size_t kShortRead = size_t{64} << 10;
  // Long enough for many small writes to gather, short against a run.
  static constexpr long kPauseNanoseconds = 100L * 1000;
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

// Starts path with stdin from /dev/null and stdout and stderr on out_fd,
// nothing else inherited, in a process group of its own (so that a signal
// passed on reaches its descendants too), with the signal dispositions of
// ChildDefaultSignals and no signal blocked. Returns 0 or an error number.
int spawnChild(pid_t& pid, const std::string& path, char* const argv[], char* const envp[], int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&fa);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  const sigset_t defaults = ChildDefaultSignals();
  sigset_t none;
  sigemptyset(&none);
  rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // posix_spawn, not posix_spawnp: a file in no executable format must
  // fail with ENOEXEC rather than be handed to the shell.
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

}  // namespace

Collected CollectOutput(int fd, ReadFn read_fn) {
  OutputBlocks blocks;
  Collected c;
  c.err = blocks.ReadAll(fd, read_fn);
  c.out = blocks.Take();
  return c;
}

LookPathResult LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return {std::string(name), std::nullopt};
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view dir = list.substr(start, end - start);
    start = end + 1;
    std::string dir_s(dir.empty() ? "." : dir);
    std::string candidate = CleanPath(dir_s + "/" + std::string(name));
    if (!isExecutableFile(candidate)) continue;
    if (candidate.front() != '/') {
      return {candidate,
              "exec: " + Quote(name) + ": cannot run executable found relative to current directory"};
    }
    return {candidate, std::nullopt};
  }
  return {"", "exec: " + Quote(name) + ": executable file not found in $PATH"};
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

RunResult Run(std::string_view name, const std::vector<std::string>& arg, ReadFn read_fn) {
  RunResult r;
  LookPathResult found = LookPath(name);
  if (found.err) {
    r.err = std::move(found.err);
    return r;
  }
  const std::string& path = found.path;

  // The child's argument zero is the name as given, not the path found.
  std::string argv0(name);
  std::vector<char*> argv;
  argv.reserve(arg.size() + 2);
  argv.push_back(argv0.data());
  bool has_nul = path.find('\0') != std::string::npos || argv0.find('\0') != std::string::npos;
  for (const std::string& a : arg) {
    has_nul = has_nul || a.find('\0') != std::string::npos;
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  if (has_nul) {
    r.err = forkExecError(path, EINVAL);
    return r;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.err = "pipe: " + ErrnoText(errno);
    return r;
  }
  int read_fd = aboveStdio(fds[0]);
  int write_fd = aboveStdio(fds[1]);
  if (read_fd < 0 || write_fd < 0) {
    r.err = "pipe: " + ErrnoText(errno);
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
    return r;
  }
  // A larger pipe means fewer wake-ups for big outputs; failure is harmless.
  fcntl(read_fd, F_SETPIPE_SZ, 1 << 20);

  std::vector<char*> envp = childEnvironment();
  SignalForwarding forwarding;
  pid_t pid = -1;
  int rc = spawnChild(pid, path, argv.data(), envp.data(), write_fd);
  close(write_fd);
  if (rc != 0) {
    close(read_fd);
    (void)forwarding.Finish();
    r.err = forkExecError(path, rc);
    return r;
  }
  forwarding.Started(pid);
  // The child is starting; meanwhile an earlier log's storage can be freed.
  ReleaseRemovedLog();

  // Drain to end of file first (a child filling the pipe would otherwise
  // block for ever), then reap the child; both must happen.
  Collected out = CollectOutput(read_fd, read_fn);
  close(read_fd);
  int status = 0;
  int wait_err = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      wait_err = errno;
      break;
    }
  }
  const int received = forwarding.Finish();
  if (wait_err != 0 && out.err == 0) {
    r.err = "wait: " + ErrnoText(wait_err);
  } else if (auto failed = OutcomeError(out.err, status)) {
    r.err = std::move(failed);
  } else if (received != 0) {
    // The child outlived the signal passed on to it, or ended on its own.
    r.err = "interrupted by signal: " + SignalDescription(received);
  }
  if (r.err) return r;
  r.execution.Cmd = CmdLine(name, arg);
  r.execution.CombinedOut = std::move(out.out);
  r.execution.ExitCode = WEXITSTATUS(status);
  return r;
}

Expected<ExecutionPtr> BinExecutor::Exec(std::string_view name, const std::vector<std::string>& arg) {
  RunResult r = Run(name, arg);
  if (r.err) return Fail(std::move(*r.err));
  auto execution = std::make_shared<const Execution>(std::move(r.execution));
  DebugLazy([&] { return DebugRecord(*execution); });
  return execution;
}

}  // namespace brimlet
