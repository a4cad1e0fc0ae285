// The run's log file and the fatal reports through which failures leave.
#pragma once

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"
#include "format.h"

namespace brimlet {

// The open log: its descriptor, its path made absolute, and whether debug
// entries are written.
struct Logger {
  int fd = -1;
  std::string absolute_path;
  bool debug = false;
};

// What OpenLog may take away at the log's path: anything (a file, a link
// itself, an empty directory) at the place the program chose, beside its
// invocation path; only a regular file at a place the user named (-log).
enum class OldLog { kAny, kRegularFileOnly };

// Closes the current log, if any, then removes what is at filename and
// creates the log there afresh (never opening an old file or following a
// link), makes the new Logger current and returns it. A log file that cannot
// be created, an old one that cannot or may not be removed included, is a
// failure whose message main writes with ReportWithDate (status 1): there is
// no log to hold it.
Expected<const Logger*> OpenLog(const std::string& filename, bool debug, OldLog old = OldLog::kAny);

// Closes the current log: until the next OpenLog there is none, as before
// the first, and entries go nowhere.
void CloseLog();

// Drops the last reference to the log file that OpenLog removed, so that its
// storage is freed now; the executor calls it while a command runs.
void ReleaseRemovedLog();

// With debug on the log is the run's recording. Whether it still is one, for
// main to ask before the run's line: a failure when an entry could not be
// written whole (it was taken off the file again, and from then on nothing
// more is written), or when the log's path no longer names the file written
// (removed, renamed over or created anew by another run). Its message is
// written with ReportWithDate, status 1. Fatal and Fatalf report the first
// of these instead of their own text, as the run's first failure.
Expected<void> CheckLog();

// Whether debug entries are written.
bool DebugEnabled();

// How an entry ends: with a newline unless its text ends in one, or with one
// more newline whatever the text ends in.
enum class EntryEnd { kNewlineIfMissing, kNewline };

// Writes one text entry through the current logger (no-op when there is
// none): the local date and time, text and the end asked for, with one
// write, so that an exit at any point loses no entry written before it. A
// marker in text is written with its 'J' escaped (DefuseMarkers in
// marker.h), so that no text entry reads back as part of a debug record.
void WriteEntry(std::string_view text, EntryEnd end = EntryEnd::kNewlineIfMissing);

// One entry whose text comes in pieces, each written as it comes: for a text
// too large to be built whole first, as the debug record of a huge output.
// The date prefix goes out with the first piece and the end with the last,
// in the same writes, so a text in one piece is one write as with WriteEntry.
// The pieces are written as they are, markers included: this is how the
// debug record's framing reaches the log. The entry is whole in the file
// once its last piece is written; with debug on, one that cannot be written
// whole is taken off the file again and kept as the failure CheckLog gives,
// as with WriteEntry. Without a log, pieces go nowhere.
class EntryPieces {
 public:
  explicit EntryPieces(EntryEnd end = EntryEnd::kNewlineIfMissing);
  // Writes piece, with the end when last; returns 0, or the error of a
  // failed write, after which nothing more is written (ECANCELED when an
  // earlier debug entry failed).
  int Put(std::string_view piece, bool last);

 private:
  EntryEnd end_;
  char prefix_[64];
  size_t prefix_size_;
  size_t written_ = 0;  // bytes of the entry in the file
  char last_byte_ = 0;  // of the text so far; 0 while it is empty
  int err_ = 0;
};

// Formats an entry's text into a buffer kept between entries, so that debug
// entries need no allocation each; the view lasts until the next call.
std::string_view FormatEntryText(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... A>
void Debug(std::string_view format, const A&... a) {
  if (DebugEnabled()) WriteEntry(FormatEntryText(format, {FormatArg(a)...}));
}

// Calls writeText(put) only when debug is on: it hands the entry's text to
// put(piece, last) piece by piece (EntryPieces), and the entry ends in one
// more newline. The text goes as it is: it is for the debug record.
template <typename F>
void DebugLazyPieces(F&& writeText) {
  if (!DebugEnabled()) return;
  EntryPieces entry(EntryEnd::kNewline);
  (void)writeText([&entry](std::string_view piece, bool last) { return entry.Put(piece, last); });
}

// Writes message to standard error as one line with the entry's date prefix:
// the form of a report made when there is no log to hold it.
void ReportWithDate(std::string_view message);

// From now on a failed allocation ends the run with status 1 and the fatal
// report "Out of memory." on standard error and in the log, written without
// allocating.
void InstallOutOfMemoryReport();

// Writes err to standard error, with a newline when it lacks a final one,
// and as an entry (which ends the same way); exits with 1.
// After a debug entry that could not be written, the report is CheckLog's
// instead (the run's first failure), here and in Fatalf.
[[noreturn]] void Fatal(std::string_view err);

// Reports a failure in the form it asks for: a line (as Fatalf, a newline
// always added) or an error text (as Fatal, a newline added when missing).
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

}  // namespace brimlet
