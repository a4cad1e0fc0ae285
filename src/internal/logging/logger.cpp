#include "internal/logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace logging {

std::string LogFilepath;

namespace {

Logger current_logger;
bool initialised = false;
std::mutex write_mutex;

// One write call for the whole text; the rest is retried only if the kernel
// took part of it. Failures are ignored: a log or terminal that cannot take
// the text must not change how the run ends.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The pieces of one entry written with one writev call, so the entry needs no
// copy of its own; the rest is retried only if the kernel took part of it.
void WriteAllParts(int fd, std::string_view prefix, std::string_view text, bool newline) {
  char nl = '\n';
  struct iovec iov[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                         {const_cast<char*>(text.data()), text.size()},
                         {&nl, newline ? size_t{1} : size_t{0}}};
  struct iovec* v = iov;
  int count = 3;
  for (;;) {
    while (count > 0 && v->iov_len == 0) {
      ++v;
      --count;
    }
    if (count == 0) return;
    ssize_t n = writev(fd, v, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<size_t>(n);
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

bool needsNewline(std::string_view message) { return message.empty() || message.back() != '\n'; }

}  // namespace

void SetLogFilepath(std::string_view invocation_path) {
  LogFilepath = std::string(invocation_path) + ".log";
}

void LineLogger::Output(std::string_view message) const {
  const std::string prefix = EntryPrefix(std::time(nullptr));
  std::lock_guard<std::mutex> lock(write_mutex);
  WriteAllParts(fd, prefix, message, needsNewline(message));
}

std::string EntryPrefix(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string FormatEntry(std::string_view prefix, std::string_view message) {
  std::string entry;
  entry.reserve(prefix.size() + message.size() + 1);
  entry += prefix;
  entry += message;
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(i, slash - i);
    i = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += elems[k];
  }
  if (out.empty()) out.push_back('.');  // not = ".": g++ 12 -O3 warns falsely (-Wrestrict)
  return out;
}

std::string AbsolutePath(std::string_view path, std::string_view wd) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  if (wd.empty()) return CleanPath(path);
  std::string joined(wd);
  joined.push_back('/');
  joined += path;
  return CleanPath(joined);
}

std::string WorkingDirectory() {
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat a {}, b {};
    if (stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      return pwd;
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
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

}  // namespace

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
  (void)std::remove(filename.c_str());  // a missing file is the usual case; open reports the rest
  int fd = open(filename.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    std::string line = FormatEntry(EntryPrefix(std::time(nullptr)),
                                   "open " + filename + ": " + ErrnoText(err));
    WriteAll(STDERR_FILENO, line);
    std::exit(1);
  }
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

// Room in which an entry is formatted after its prefix; kept between entries
// so that a debug run does not allocate for each one.
std::string entry_buffer;
constexpr size_t kKeepBuffer = size_t{64} << 10;

}  // namespace

void WriteEntry(std::string_view message) {
  if (!initialised) return;
  current_logger.wrapped.Output(message);
}

void WriteLineEntry(std::string_view text) {
  if (!initialised) return;
  std::lock_guard<std::mutex> lock(write_mutex);
  WriteAllParts(current_logger.wrapped.fd, currentPrefix(), text, true);
}

void WriteFormattedEntry(std::string_view format, std::initializer_list<FmtArg> args) {
  if (!initialised) return;
  // Each entry reaches the file at once, whole, with one write: an exit at
  // any point loses none.
  std::lock_guard<std::mutex> lock(write_mutex);
  entry_buffer.assign(currentPrefix());
  const size_t text = entry_buffer.size();
  FormatTo(entry_buffer, format, args);
  if (entry_buffer.size() == text || entry_buffer.back() != '\n') entry_buffer.push_back('\n');
  WriteAll(current_logger.wrapped.fd, entry_buffer);
  // One huge entry must not leave a huge buffer behind.
  if (entry_buffer.capacity() > kKeepBuffer) std::string().swap(entry_buffer);
}

void Fatal(std::string_view err) {
  WriteAll(STDERR_FILENO, err);
  WriteEntry(err);
  std::exit(1);
}

void FatalText(std::string_view text) {
  std::string with_newline(text);
  with_newline.push_back('\n');
  WriteAll(STDERR_FILENO, with_newline);
  WriteEntry(text);
  std::exit(1);
}

}  // namespace logging
