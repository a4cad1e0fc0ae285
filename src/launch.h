// Starting a child as every live run does, and gathering its output: what
// Run and the pool of children run side by side share.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fd.h"

namespace brimlet {

// How output is read from a descriptor; read(2) unless a test says otherwise.
using ReadFn = ssize_t (*)(int fd, void* buf, size_t count);

// What was read from a child's output: the bytes, and 0 or the error number
// of the read or allocation that stopped the collecting before end of file.
struct Collected {
  std::string out;
  int err = 0;
};
Collected CollectOutput(int fd, ReadFn read_fn);

// Collects a pipe's bytes in fixed blocks mapped straight from the system,
// so that a huge output costs one copy and about its own size in memory:
// each block is released as soon as it has been copied into the result.
class OutputBlocks {
 public:
  OutputBlocks() = default;
  OutputBlocks(const OutputBlocks&) = delete;
  OutputBlocks& operator=(const OutputBlocks&) = delete;
  ~OutputBlocks();

  // Reads fd to end of file. Returns 0, or the error number of a failed
  // read or allocation.
  int ReadAll(int fd, ReadFn read_fn);
  // One read into the blocks, for a descriptor that does not block:
  // returns the byte count, 0 at end of file, or -1 with err set (EAGAIN
  // and EINTR included, which are no failure).
  ssize_t ReadOnce(int fd, int& err);
  // The bytes read, in one string; the blocks are released as they are copied.
  std::string Take();

  // A read below this size means the writer is slower than the reader.
  static constexpr size_t kShortRead = size_t{64} << 10;
  // Long enough for many small writes to gather, short against a run.
  static constexpr long kPauseNanoseconds = 100L * 1000;

 private:
  int room();

  static constexpr size_t kFirstBlockSize = size_t{64} << 10;
  static constexpr size_t kBlockSize = size_t{4} << 20;
  struct Block {
    char* data;
    size_t size;
    size_t used;
  };
  std::vector<Block> blocks_;
  size_t total_ = 0;
};

// The pipe that carries a child's output, both ends close-on-exec.
struct OutputPipe {
  UniqueFd read;
  UniqueFd write;
};

// The output pipe; its ends are above the standard three descriptors.
Expected<OutputPipe> OpenOutputPipe();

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
// notices are read in its untranslated wording. The rest is passed as it is,
// but for the variable set by SetChildVariable.
std::vector<char*> ChildEnvironment();

// A variable ("NAME=VALUE") that every child started from now on gets in
// place of the program's own of that name; nullptr for none again. The text
// is the caller's and must stay until then.
void SetChildVariable(const char* entry);

// Starts path with stdin from /dev/null and stdout and stderr on out_fd,
// nothing else inherited, in a process group of its own (so that a signal
// passed on reaches its descendants too), with the signal dispositions of
// ChildDefaultSignals and no signal blocked. Returns 0 or an error number.
int SpawnChild(pid_t& pid, const std::string& path, char* const argv[], char* const envp[], int out_fd);

// Reaps the child into status; returns 0 or the error number of the wait.
int WaitChild(pid_t pid, int& status);

// The text of a failed start of path with error number err.
std::string ForkExecError(const std::string& path, int err);

// The error text of a child's wait status: none for exit status 0,
// "exit status N" or "signal: DESCRIPTION" with " (core dumped)" otherwise.
std::optional<std::string> WaitStatusError(int status);

// The error of a run whose child has ended: a failure to collect its output
// (read_err, an error number or 0) comes first, as it may be what ended the
// child; then a signal or another abnormal end. None for any exit status.
std::optional<std::string> OutcomeError(int read_err, int status);

// The error of a run whose child has been waited for: a failed wait, unless
// collecting the output failed first; then OutcomeError; then a signal
// passed on, which the child outlived or that came as it ended on its own.
std::optional<std::string> RunError(int wait_err, int read_err, int status, int received);

}  // namespace brimlet
