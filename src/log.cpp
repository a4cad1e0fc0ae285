#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "path.h"

namespace brimlet {

std::string LogFilepath;

namespace {

Logger current_logger;
bool initialised = false;
std::mutex write_mutex;

// Writes all of the pieces, retrying after a signal (EINTR) and waiting for
// room when the descriptor is non-blocking (EAGAIN). Returns 0 when all was
// written, else the error number of the write that failed.
int writeAllParts(int fd, struct iovec* v, int count, size_t* written = nullptr) {
  if (written != nullptr) *written = 0;
  for (;;) {
    while (count > 0 && v->iov_len == 0) {
      ++v;
      --count;
    }
    if (count == 0) return 0;
    ssize_t n = writev(fd, v, count);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return err;
      struct pollfd room = {fd, POLLOUT, 0};
      if (poll(&room, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (n == 0) return EIO;  // no progress and no reason: do not spin
    auto done = static_cast<size_t>(n);
    if (written != nullptr) *written += done;
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
}

// The pieces of one entry written with one writev call, so the entry needs no
// copy of its own. Returns 0 or the error number of the failed write.
int writeEntryParts(int fd, std::string_view prefix, std::string_view text, bool newline,
                    size_t* written = nullptr) {
  char nl = '\n';
  struct iovec iov[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                         {const_cast<char*>(text.data()), text.size()},
                         {&nl, newline ? size_t{1} : size_t{0}}};
  return writeAllParts(fd, iov, 3, written);
}

bool needsNewline(std::string_view message) { return message.empty() || message.back() != '\n'; }

// Formats the entry prefix for t into buf without allocating; returns its length.
size_t formatPrefix(std::time_t t, char (&buf)[64]) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

int WriteFully(int fd, std::string_view text) {
  struct iovec one = {const_cast<char*>(text.data()), text.size()};
  return writeAllParts(fd, &one, 1);
}

void SetLogFilepath(std::string_view invocation_path) {
  LogFilepath = std::string(invocation_path) + ".log";
}

int LineLogger::Output(std::string_view message, size_t* written) const {
  const std::string prefix = EntryPrefix(std::time(nullptr));
  std::lock_guard<std::mutex> lock(write_mutex);
  return writeEntryParts(fd, prefix, message, needsNewline(message), written);
}

std::string EntryPrefix(std::time_t t) {
  char buf[64];
  return std::string(buf, formatPrefix(t, buf));
}

std::string FormatEntry(std::string_view prefix, std::string_view message) {
  std::string entry;
  entry.reserve(prefix.size() + message.size() + 1);
  entry += prefix;
  entry += message;
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

// The log file removed by Init, still referenced: freeing the pages of a
// large earlier log takes milliseconds, which ReleaseRemovedLog lets happen
// while a command runs instead of before it.
int removed_log = -1;

// The log's path as Init was given it, for the report of a write it refused.
std::string log_path;

// How often Init removes and creates again when the path is taken in between.
constexpr int kCreateAttempts = 5;

// Takes away what is at path: a file, a symbolic link (never what it points
// to) or an empty directory. Returns 0, or the reason it is still there
// (ENOENT when there was nothing). A directory with entries gives unlink's
// "is a directory".
int removeOld(const char* path) {
  if (unlink(path) == 0) return 0;
  const int err = errno;
  if (err == EISDIR && rmdir(path) == 0) return 0;
  return err;
}

}  // namespace

void ReportWithDate(std::string_view message) {
  (void)WriteFully(STDERR_FILENO, FormatEntry(EntryPrefix(std::time(nullptr)), message));
}

void ReleaseRemovedLog() {
  if (removed_log < 0) return;
  close(removed_log);
  removed_log = -1;
}

Logger* Init(const std::string& filename, bool debug) {
  ReleaseRemovedLog();
  // O_PATH opens nothing: no device or pipe at the path is touched by it.
  removed_log = open(filename.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // A standard stream's number is not kept: the program's own writes to it
  // must keep failing as before.
  if (removed_log >= 0 && removed_log <= STDERR_FILENO) ReleaseRemovedLog();
  int fd = -1;
  int err = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const int removal = removeOld(filename.c_str());
    fd = open(filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
    // The old file stays where it is; its reason says more than "file exists".
    if (removal != 0 && removal != ENOENT) {
      err = removal;
      break;
    }
    // Something took the path between the removal and the creation: again.
  }
  if (fd < 0) {
    ReportWithDate("open " + filename + ": " + ErrnoText(err));
    std::exit(1);
  }
  log_path = filename;
  // Started with a standard stream closed, the log would take its number
  // and receive what is meant for that stream; keep it above them.
  if (fd <= STDERR_FILENO) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved >= 0) {
      close(fd);
      fd = moved;
    }
  }
  current_logger.wrapped.fd = fd;
  current_logger.Filename = AbsolutePath(filename, WorkingDirectory());
  current_logger.Debug = debug;
  initialised = true;
  Debug("Debug log created at %s", current_logger.Filename);
  return &current_logger;
}

Logger* Current() { return initialised ? &current_logger : nullptr; }

bool DebugEnabled() { return initialised && current_logger.Debug; }

namespace {

// The date prefix for an entry written now. It changes once a second, and a
// debug run writes thousands of entries in one. The caller holds write_mutex.
std::string_view currentPrefix() {
  static std::time_t prefix_time = -1;
  static std::string prefix;
  const std::time_t now = std::time(nullptr);
  if (now != prefix_time) {
    prefix = EntryPrefix(now);
    prefix_time = now;
  }
  return prefix;
}

// With debug on the log is the run's recording, and one cut short would
// replay as if commands had never run: an entry that the log cannot take
// whole is taken off the file again and ends the run (status 1).
void checkEntry(int err, size_t written) {
  if (err == 0 || !current_logger.Debug) return;
  const int fd = current_logger.wrapped.fd;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= 0 && static_cast<uint64_t>(end) >= written) {
    if (ftruncate(fd, end - static_cast<off_t>(written)) != 0) {
      // The cut entry stays; the report below still says why the log failed.
    }
  }
  ReportWithDate("write " + log_path + ": " + ErrnoText(err));
  std::exit(1);
}

// Room in which an entry is formatted after its prefix; kept between entries
// so that a debug run does not allocate for each one.
std::string entry_buffer;
constexpr size_t kKeepBuffer = size_t{64} << 10;

}  // namespace

void WriteEntry(std::string_view message) {
  if (!initialised) return;
  size_t written = 0;
  const int err = current_logger.wrapped.Output(message, &written);
  checkEntry(err, written);
}

void WriteLineEntry(std::string_view text) {
  if (!initialised) return;
  std::unique_lock<std::mutex> lock(write_mutex);
  size_t written = 0;
  const int err = writeEntryParts(current_logger.wrapped.fd, currentPrefix(), text, true, &written);
  lock.unlock();
  checkEntry(err, written);
}

void WriteFormattedEntry(std::string_view format, std::initializer_list<FmtArg> args) {
  if (!initialised) return;
  // Each entry reaches the file at once, whole, with one write: an exit at
  // any point loses none.
  std::unique_lock<std::mutex> lock(write_mutex);
  entry_buffer.assign(currentPrefix());
  const size_t text = entry_buffer.size();
  FormatTo(entry_buffer, format, args);
  if (entry_buffer.size() == text || entry_buffer.back() != '\n') entry_buffer.push_back('\n');
  size_t written = 0;
  struct iovec whole = {entry_buffer.data(), entry_buffer.size()};
  const int err = writeAllParts(current_logger.wrapped.fd, &whole, 1, &written);
  // One huge entry must not leave a huge buffer behind.
  if (entry_buffer.capacity() > kKeepBuffer) std::string().swap(entry_buffer);
  lock.unlock();
  checkEntry(err, written);
}

void Fatal(std::string_view err) {
  (void)WriteFully(STDERR_FILENO, err);
  WriteEntry(err);
  std::exit(1);
}

void Fatal(const Failure& failure) {
  if (failure.line) FatalText(failure.message);
  Fatal(std::string_view(failure.message));
}

void FatalText(std::string_view text) {
  std::string with_newline(text);
  with_newline.push_back('\n');
  (void)WriteFully(STDERR_FILENO, with_newline);
  WriteEntry(text);
  std::exit(1);
}

namespace {

constexpr std::string_view kOutOfMemory = "Out of memory.";

// Called by operator new when an allocation fails: reports with what is at
// hand (a fixed text, a prefix on the stack, plain writes) and ends the run.
// The entry lock is not taken: the one thread may be holding it while the
// entry it formats grows.
void reportOutOfMemory() {
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    char nl = '\n';
    struct iovec out[2] = {{const_cast<char*>(kOutOfMemory.data()), kOutOfMemory.size()}, {&nl, 1}};
    (void)writeAllParts(STDERR_FILENO, out, 2);
    if (initialised) {
      char prefix[64];
      const size_t n = formatPrefix(std::time(nullptr), prefix);
      (void)writeEntryParts(current_logger.wrapped.fd, std::string_view(prefix, n), kOutOfMemory, true);
    }
  }
  // No exit handlers or destructors: they would run over half-done work.
  std::_Exit(1);
}

}  // namespace

void InstallOutOfMemoryReport() {
  // The time zone is read now, while there is memory, so that the report's
  // date needs none.
  tzset();
  std::set_new_handler(reportOutOfMemory);
}

}  // namespace brimlet
