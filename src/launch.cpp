#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "log.h"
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

std::string ForkExecError(const std::string& path, int err) {
  return "fork/exec " + path + ": " + ErrnoText(err);
}

Collected CollectOutput(int fd, ReadFn read_fn) {
  OutputBlocks blocks;
  Collected c;
  c.err = blocks.ReadAll(fd, read_fn);
  c.out = blocks.Take();
  return c;
}

OutputBlocks::~OutputBlocks() {
  for (const Block& b : blocks_) munmap(b.data, b.size);
}

// A writer that writes in small pieces (apt-cache writes about a line at a
// time) would wake a waiting reader for each piece, and the wake-ups cost
// it more than its own work; so after a short read the reader lets the
// pipe fill for a moment, and it blocks in read only while the pipe is empty.
// The pause waits for no data, only for the writer's close, so the end of
// the output is not delayed by it.
int OutputBlocks::ReadAll(int fd, ReadFn read_fn) {
  bool pause = false;
  for (;;) {
    if (pause) {
      struct pollfd hangup = {fd, 0, 0};
      const struct timespec ts = {0, kPauseNanoseconds};
      (void)ppoll(&hangup, 1, &ts, nullptr);  // a timeout, a hang-up or a signal: all end the pause
    }
    if (const int full = room(); full != 0) return full;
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

ssize_t OutputBlocks::ReadOnce(int fd, int& err) {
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

Expected<OutputPipe> OpenOutputPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  OutputPipe p{UniqueFd(aboveStdio(fds[0])), UniqueFd(aboveStdio(fds[1]))};
  if (!p.read.Valid() || !p.write.Valid()) return Fail("pipe: " + ErrnoText(errno));
  // A larger pipe means fewer wake-ups for big outputs; failure is harmless.
  fcntl(p.read.Get(), F_SETPIPE_SZ, 1 << 20);
  return p;
}

namespace {
const char* childVariable = nullptr;
}  // namespace

void SetChildVariable(const char* entry) { childVariable = entry; }

std::vector<char*> ChildEnvironment() {
  static char cLocale[] = "LC_ALL=C";
  const std::string_view extra = childVariable != nullptr ? childVariable : "";
  const std::string_view extraName = extra.substr(0, extra.find('=') + 1);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANGUAGE=")) continue;
    if (!extraName.empty() && entry.starts_with(extraName)) continue;
    env.push_back(*e);
  }
  if (!extra.empty()) env.push_back(const_cast<char*>(childVariable));
  env.push_back(cLocale);
  env.push_back(nullptr);
  return env;
}

int SpawnChild(pid_t& pid, const std::string& path, char* const argv[], char* const envp[], int out_fd) {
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

int WaitChild(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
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

std::optional<std::string> RunError(int wait_err, int read_err, int status, int received) {
  if (wait_err != 0 && read_err == 0) return "wait: " + ErrnoText(wait_err);
  if (auto failed = OutcomeError(read_err, status)) return failed;
  if (received != 0) return "interrupted by signal: " + SignalDescription(received);
  return std::nullopt;
}

}  // namespace brimlet
