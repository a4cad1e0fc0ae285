// Starting a child as every live run does (finding the program, the pipe,
// the environment, the spawn and the signals held meanwhile), and gathering
// its output: what Run and the pool of children run side by side share.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fd.h"
#include "signals.h"

namespace brimlet {

// How output is read from a descriptor; read(2) unless a test says otherwise.
using ReadFn = ssize_t (*)(int fd, void* buf, size_t count);

// A child's output read to end of file, or ReadOutputFailure of the read or
// allocation that stopped the collecting.
Expected<std::string> CollectOutput(int fd, ReadFn read_fn);

// "read output: REASON" for error number err.
Unexpected ReadOutputFailure(int err);

// Collects a pipe's bytes in fixed blocks mapped straight from the system,
// so that a huge output costs one copy and about its own size in memory:
// each block is released as soon as it has been copied into the result.
class OutputBlocks {
 public:
  OutputBlocks() = default;
  OutputBlocks(const OutputBlocks&) = delete;
  OutputBlocks& operator=(const OutputBlocks&) = delete;
  ~OutputBlocks();

  // Reads fd to end of file, or fails with ReadOutputFailure.
  Expected<void> ReadAll(int fd, ReadFn read_fn);
  // One read into the blocks with read_fn, for a descriptor that does not
  // block, as read(2) gives it: the byte count, 0 at end of file, or -1 with
  // errno set (EAGAIN and EINTR included, which are no failure).
  ssize_t ReadOnce(int fd, ReadFn read_fn);
  // Whether the last read was short: it brought less than kShortRead and
  // left the block room, so the writer is slower than the reader (see
  // PauseForOutput).
  bool LastReadShort() const { return lastShort_; }
  // The bytes read, in one string; the blocks are released as they are copied.
  std::string Take();

 private:
  int room();
  ssize_t readInto(int fd, ReadFn read_fn);

  // A read below this size means the writer is slower than the reader.
  static constexpr size_t kShortRead = size_t{64} << 10;
  static constexpr size_t kFirstBlockSize = size_t{64} << 10;
  static constexpr size_t kBlockSize = size_t{4} << 20;
  struct Block {
    char* data;
    size_t size;
    size_t used;
  };
  std::vector<Block> blocks_;
  size_t total_ = 0;
  bool lastShort_ = false;
};

// A writer that writes in small pieces (apt-cache writes about a line at a
// time) would wake a waiting reader for each piece, and the wake-ups cost it
// more than its own work; so after short reads (LastReadShort) the reader
// lets the pipes fill for a moment, 100 us, and blocks in read or poll only
// while they are empty. The pause waits for no data, only for a hang-up (a
// writer's close) or a signal, so the end of an output is not delayed by it.
// Changes the descriptors' events to none.
void PauseForOutput(struct pollfd* fds, size_t count);

// The pipe that carries a child's output, both ends close-on-exec.
struct OutputPipe {
  UniqueFd read;
  UniqueFd write;
};

// Waits for the child to end without reaping it (its id stays its own).
Expected<void> WaitExited(pid_t pid);
// Waits for the child to end, then ends what is left of its process group
// (a descendant that closed its output and lives on) and reaps the child.
// Returns its wait status, or fails with "wait: REASON".
Expected<int> WaitChild(pid_t pid);
// The same without waiting: none while the child runs.
Expected<std::optional<int>> TryWaitChild(pid_t pid);

// Whether a child's wait status is exit status 0; otherwise the failure
// "exit status N", or "signal: DESCRIPTION" with " (core dumped)".
Expected<void> CheckWaitStatus(int status);

// How a run whose child has been waited for ended: its exit status, any
// one, or its failure. A failure to collect its output (unread, none when
// the output was read whole) comes first, as it may be what ended the
// child; then a failed wait; then a signal or another abnormal end; then a
// signal passed on (received), which the child outlived or that came as it
// ended on its own.
Expected<int> RunOutcome(const Failure* unread, const Expected<int>& waited, int received);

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
  pid_t pid = -1;  // -1: not started (see Launch's ahead)
  UniqueFd out;
};

// Starts the program for name (LookPath) with args, its output on a pipe,
// in the environment and signal state described at Run (process.h), with
// variable ("NAME=VALUE", empty for none) in place of the program's own
// variable of that name. forwarding holds
// the signals to pass on from just before the spawn (made here when empty)
// and then passes them on to the child's group as well; a forwarding made
// here ends with a failed spawn. Fails with the text of a command that
// cannot start; one that cannot start for want of descriptors or processes
// fails with a report line that names the command, unless it is started
// ahead of its turn (ahead): that is no failure, and the result holds no
// child, to be tried again later.
Expected<Launched> Launch(std::string_view name, const std::vector<std::string>& args, std::string_view variable,
                          std::optional<SignalForwarding>& forwarding, bool ahead = false);

}  // namespace brimlet
