// The run's log file and the fatal reports through which failures leave.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error.h"
#include "format.h"
#include "path.h"  // for the users of CleanPath that include only this header

namespace brimlet {

// The invocation path with ".log" appended; set by SetLogFilepath before
// anything else runs.
extern std::string LogFilepath;

// Sets LogFilepath from the first element of the argument vector.
void SetLogFilepath(std::string_view invocation_path);

// The line logger: writes each entry, prefixed with the local date and time,
// to one open file descriptor with a single write. Returns 0 or the error
// number of a write that failed; written, when given, receives the bytes
// that did reach the file.
struct LineLogger {
  int fd = -1;
  int Output(std::string_view message, size_t* written = nullptr) const;
};

struct Logger {
  LineLogger wrapped;
  std::string Filename;  // the log file's path made absolute
  bool Debug = false;
};

// Removes what is at filename and creates the log there afresh (never
// opening an old file or following a link), makes the new Logger current and
// returns it. A log file that cannot be created, an old one that cannot be
// removed included, ends the process (status 1). With debug on, an entry the
// log cannot take whole also ends it (status 1).
Logger* Init(const std::string& filename, bool debug);

// Drops the last reference to the log file that Init removed, so that its
// storage is freed now; the executor calls it while a command runs.
void ReleaseRemovedLog();

// The current logger, or nullptr before Init.
Logger* Current();

// Whether debug entries are written.
bool DebugEnabled();

// Writes one entry through the current logger (no-op before Init).
void WriteEntry(std::string_view message);

// Writes one entry whose message is format formatted with args, formatted
// straight after its prefix with no text of its own to allocate.
void WriteFormattedEntry(std::string_view format, std::initializer_list<FmtArg> args);

// Writes one entry whose message is text plus "\n", even when text already
// ends in one; a long text goes out as it is, without a copy.
void WriteLineEntry(std::string_view text);

template <typename... A>
void Debug(std::string_view format, const A&... a) {
  if (DebugEnabled()) WriteFormattedEntry(format, {FmtArg(a)...});
}

// Calls getLine only when debug is on; the entry is its text plus "\n".
template <typename F>
void DebugLazy(F&& getLine) {
  if (!DebugEnabled()) return;
  const std::string line = getLine();
  WriteLineEntry(line);
}

// Writes text whole to fd, retrying after a signal and waiting while a
// non-blocking descriptor has no room. Returns 0, or the error number of the
// write that failed.
int WriteFully(int fd, std::string_view text);

// Writes message to standard error as one line with the entry's date prefix:
// the form of a report made when there is no log to hold it.
void ReportWithDate(std::string_view message);

// From now on a failed allocation ends the run with status 1 and the fatal
// report "Out of memory." on standard error and in the log, written without
// allocating.
void InstallOutOfMemoryReport();

// Writes err to standard error unchanged and as an entry; exits with 1.
[[noreturn]] void Fatal(std::string_view err);

// Reports a failure in the form it asks for: a line (as Fatalf) or an error
// text as it is (as Fatal).
[[noreturn]] void Fatal(const Failure& failure);

// Writes the formatted text plus "\n" to standard error and the formatted
// text as an entry; exits with 1.
template <typename... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... a);

[[noreturn]] void FatalText(std::string_view text);  // Fatalf after formatting

template <typename... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... a) {
  FatalText(Sprintf(format, a...));
}

// Pieces of the log format, kept pure for tests.

// "YYYY/MM/DD HH:MM:SS " for t in local time.
std::string EntryPrefix(std::time_t t);
// prefix + message, plus "\n" when message lacks a final newline.
std::string FormatEntry(std::string_view prefix, std::string_view message);
// The system's description of an error number with a lower-case first letter.
std::string ErrnoText(int err);

}  // namespace brimlet
