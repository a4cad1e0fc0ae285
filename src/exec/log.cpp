#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "end_cleanup.h"
#include "marker.h"
#include "path.h"

namespace brimlet {

namespace {

// The current log; its fd is -1 when there is none.
Logger current_logger;

// The pieces of one entry, with one write so the entry needs no copy of its
// own. Returns 0 or the error number of the failed write.
int writeEntryTo(int fd, std::string_view prefix, std::string_view text, bool newline, size_t* written = nullptr) {
  return WriteFully(fd, {prefix, text, newline ? std::string_view("\n") : std::string_view()}, written);
}

bool needsNewline(std::string_view text) { return text.empty() || text.back() != '\n'; }

// Formats the entry prefix for t into buf without allocating; returns its length.
size_t formatPrefix(std::time_t t, char (&buf)[64]) {
  struct tm tm {};
  localtime_r(&t, &tm);
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

std::string EntryPrefix(std::time_t t) {
  char buf[64];
  return std::string(buf, formatPrefix(t, buf));
}

std::string FormatEntry(std::string_view prefix, std::string_view message) {
  std::string entry;
  entry.reserve(prefix.size() + message.size() + 1);
  entry += prefix;
  entry += message;
  if (needsNewline(message)) entry.push_back('\n');
  return entry;
}

namespace {

// The log file removed by OpenLog, still referenced: freeing the pages of a
// large earlier log takes milliseconds, which ReleaseRemovedLog lets happen
// while a command runs instead of before it.
int removed_log = -1;

// The log's path as OpenLog was given it, for the report of a write it
// refused and the check that it still names the log.
std::string log_path;

// With debug on, the report of the first entry the log could not take
// whole; empty while there is none. Once set, nothing more is written.
std::string log_failure;

// How often OpenLog removes and creates again when the path is taken in between.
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

// The reason a path that is no regular file is left where it is.
constexpr int kNotRegular = -1;

// Takes away a regular file at path and nothing else. It is first renamed
// aside (never over anything) and looked at there, so that what is removed
// is the regular file looked at, even when the path is changed in between;
// anything else goes back. Returns 0, ENOENT when there was nothing, the
// reason it is still there, or kNotRegular.
int removeRegularFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  const std::string aside = path + ".removing." + std::to_string(getpid());
  if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return errno;
  if (lstat(aside.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Put back unless the path was taken again meanwhile; then it stays aside, never removed.
    (void)renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return kNotRegular;
  }
  return unlink(aside.c_str()) == 0 ? 0 : errno;
}

// Removes what is at filename (as old allows) and creates a new file there:
// its descriptor, or the reason it could not be made.
Expected<int> createFresh(const std::string& filename, OldLog old) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const int removal = old == OldLog::kAny ? removeOld(filename.c_str()) : removeRegularFile(filename);
    if (removal == kNotRegular) return Fail("not a regular file: it is left as it is");
    const int fd = open(filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) break;
    // The old file stays where it is; its reason says more than "file exists".
    if (removal != 0 && removal != ENOENT) {
      err = removal;
      break;
    }
    // Something took the path between the removal and the creation: again.
  }
  return Fail(ErrnoText(err));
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

void CloseLog() {
  ReleaseRemovedLog();
  if (current_logger.fd >= 0) close(current_logger.fd);
  current_logger = Logger{};
  log_path.clear();
  log_failure.clear();
}

Expected<const Logger*> OpenLog(const std::string& filename, bool debug, OldLog old) {
  CloseLog();
  // O_PATH opens nothing: no device or pipe at the path is touched by it.
  removed_log = open(filename.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // A standard stream's number is not kept: the program's own writes to it
  // must keep failing as before.
  if (removed_log >= 0 && removed_log <= STDERR_FILENO) ReleaseRemovedLog();
  Expected<int> created = createFresh(filename, old);
  if (!created) return Fail("open " + filename + ": " + created.error().message);
  int fd = *created;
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
  current_logger.fd = fd;
  current_logger.absolute_path = AbsolutePath(filename, WorkingDirectory());
  current_logger.debug = debug;
  Debug("Debug log created at %s", current_logger.absolute_path);
  return &current_logger;
}

Expected<void> CheckLog() {
  if (!log_failure.empty()) return Fail(log_failure);
  if (!DebugEnabled()) return {};
  // The path itself, not what a link there points to: the log was created
  // as a file, and a link put in its place is a replacement too.
  struct stat at {
  }, written{};
  if (lstat(log_path.c_str(), &at) == 0 && fstat(current_logger.fd, &written) == 0 && at.st_dev == written.st_dev &&
      at.st_ino == written.st_ino)
    return {};
  return Fail("debug log " + current_logger.absolute_path +
              " was removed or replaced during the run: its recording is lost");
}

bool DebugEnabled() { return current_logger.fd >= 0 && current_logger.debug; }

namespace {

// The date prefix for an entry written now. It changes once a second, and a
// debug run writes thousands of entries in one.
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
// whole is taken off the file again, and its report kept for CheckLog and
// the fatal reports (status 1).
void checkEntry(int err, size_t written) {
  if (err == 0 || !current_logger.debug) return;
  const int fd = current_logger.fd;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= 0 && static_cast<uint64_t>(end) >= written) {
    if (ftruncate(fd, end - static_cast<off_t>(written)) != 0) {
      // The cut entry stays; the report below still says why the log failed.
    }
  }
  log_failure = "write " + log_path + ": " + ErrnoText(err);
}

// Whether an entry may be written: there is a log, and it has not failed.
bool writable() { return current_logger.fd >= 0 && log_failure.empty(); }

// Where a text entry's copy is made when it holds a marker.
std::string defused_buffer;

// Room in which an entry's text is formatted; kept between entries so that a
// debug run does not allocate for each one.
std::string entry_buffer;
constexpr size_t kKeepBuffer = size_t{64} << 10;

}  // namespace

EntryPieces::EntryPieces(EntryEnd end) : end_(end) {
  const std::string_view prefix = current_logger.fd >= 0 ? currentPrefix() : std::string_view();
  prefix_size_ = std::min(prefix.size(), sizeof prefix_);
  if (prefix_size_ > 0) std::memcpy(prefix_, prefix.data(), prefix_size_);
}

int EntryPieces::Put(std::string_view piece, bool last) {
  if (err_ != 0) return err_;
  // After a failed debug entry the rest is refused, so that a writer in
  // pieces stops encoding what would never be written.
  if (!writable()) return current_logger.fd < 0 ? 0 : ECANCELED;
  if (!piece.empty()) last_byte_ = piece.back();
  const bool newline = last && (end_ == EntryEnd::kNewline || last_byte_ != '\n');
  const std::string_view prefix = written_ == 0 ? std::string_view(prefix_, prefix_size_) : std::string_view();
  size_t n = 0;
  err_ = writeEntryTo(current_logger.fd, prefix, piece, newline, &n);
  written_ += n;
  checkEntry(err_, written_);
  return err_;
}

void WriteEntry(std::string_view text, EntryEnd end) {
  if (!writable()) return;
  EntryPieces(end).Put(DefuseMarkers(text, defused_buffer), true);
  if (defused_buffer.capacity() > kKeepBuffer) std::string().swap(defused_buffer);
}

std::string_view FormatEntryText(std::string_view format, std::initializer_list<FormatArg> args) {
  // One huge entry must not leave a huge buffer behind.
  if (entry_buffer.capacity() > kKeepBuffer) std::string().swap(entry_buffer);
  entry_buffer.clear();
  FormatTo(entry_buffer, format, args);
  return entry_buffer;
}

namespace {

// The report of a debug entry that could not be written, made instead of a
// later one: the run's first failure.
void reportLogFailure() {
  if (log_failure.empty()) return;
  ReportWithDate(log_failure);
  std::exit(1);
}

}  // namespace

void Fatal(std::string_view err) {
  reportLogFailure();
  // Every report ends its line on standard error, as its entry does.
  (void)WriteFully(STDERR_FILENO, {err, err.ends_with('\n') ? "" : "\n"});
  WriteEntry(err);
  std::exit(1);
}

void Fatal(const Failure& failure) {
  if (failure.line) FatalText(failure.message);
  Fatal(std::string_view(failure.message));
}

void FatalText(std::string_view text) {
  reportLogFailure();
  (void)WriteFully(STDERR_FILENO, {text, "\n"});
  WriteEntry(text);
  std::exit(1);
}

namespace {

constexpr std::string_view kOutOfMemory = "Out of memory.";

// Called by operator new when an allocation fails: reports with what is at
// hand (a fixed text, a prefix on the stack, plain writes) and ends the run.
void reportOutOfMemory() {
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    char prefix[64];
    if (!log_failure.empty()) {
      // A debug entry failed first: that is the run's report, already made.
      const size_t n = formatPrefix(std::time(nullptr), prefix);
      (void)WriteFully(STDERR_FILENO, {std::string_view(prefix, n), log_failure, "\n"});
    } else {
      (void)WriteFully(STDERR_FILENO, {kOutOfMemory, "\n"});
    }
    if (writable()) {
      const size_t n = formatPrefix(std::time(nullptr), prefix);
      (void)writeEntryTo(current_logger.fd, std::string_view(prefix, n), kOutOfMemory, true);
    }
  }
  // No exit handlers or destructors: they would run over half-done work.
  // Only the end clean-ups, which are made for such a moment.
  RunEndCleanups();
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
