// The replay executor: answers every command from the records of a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor.h"

namespace brimlet {

// A replay file's bytes, held once, in one buffer that grows as they arrive.
class ReplayBytes {
 public:
  ReplayBytes() = default;
  ReplayBytes(ReplayBytes&& other) noexcept { *this = std::move(other); }
  ReplayBytes& operator=(ReplayBytes&& other) noexcept;
  ~ReplayBytes() { release(); }

  std::string_view View() const { return {data_, size_}; }

  // Room for at least n more bytes, written at the returned place and then
  // counted by Commit.
  char* Room(size_t n);
  void Commit(size_t n) { size_ += n; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// One record as loaded: its command line is the key it is stored under, its
// output still the JSON string literal at [outAt, outAt + outSize) of the
// file's bytes (outSize 0: no output member), checked but not decoded; at is
// where the record starts in the file, which orders the records as the log does.
struct ReplayRecord {
  size_t at = 0;
  size_t outAt = 0;
  size_t outSize = 0;
  int64_t exitCode = 0;
};

using ReplayRecords = std::unordered_map<std::string, ReplayRecord>;

// A loaded replay file: its bytes and its records by command line.
struct ReplayFile {
  ReplayBytes bytes;
  ReplayRecords records;

  // The record of cmd with its output decoded, or the report of an output
  // that does not read (checked at load, so never where the checker and the
  // decoder agree). Null when there is no record of cmd.
  Expected<ExecutionPtr> Decode(const std::string& cmd) const;
};

class ReplayExecutor : public Executor {
 public:
  explicit ReplayExecutor(ReplayFile file) : file_(std::move(file)) {}

  // The recorded execution for the command line, or the report that it is
  // not in the recording. An output is decoded on its first look-up.
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override;

  // Every recorded command line, in the order of the log.
  std::vector<std::string> GetCmds() const;

 private:
  ReplayFile file_;
  std::unordered_map<std::string, ExecutionPtr> decoded_;
};

// Reads the whole replay file at path. Fails with the error text of a file
// that cannot be opened or read, or the report of a record that is not one;
// a run's signal while the open waits (a FIFO with no writer yet) is the
// failure InterruptedText.
Expected<std::unique_ptr<ReplayExecutor>> NewReplayExecutor(const std::string& path);

// Whether the replay file is the very file at the log path, which OpenLog
// would remove before the replay file is read. A link at the log path is
// removed, not what it points to, so the log path itself is not followed.
bool ReplaysOwnLog(const std::string& replayPath, const std::string& logPath);

// Finds and checks the records framed by the start and end markers while the
// bytes of a replay file arrive in pieces of any size, keeping the bytes in
// one buffer. Each record is checked in full as soon as its end line is
// complete, so the first bad record in file order is the fault; its output
// is left undecoded.
class ReplayRecordReader {
 public:
  // sizeHint is the file's size when known, else 0: the buffer's first size.
  explicit ReplayRecordReader(uint64_t sizeHint = 0);

  // Takes the next n bytes, written at Room(n). Fails with the report of a
  // record whose text is not a valid record; the reader is spent after that.
  char* Room(size_t n) { return bytes_.Room(n); }
  Expected<void> Commit(size_t n);
  // The end of the file: a last line without a line feed still counts, and
  // a record still open is dropped.
  Expected<void> Finish();

  // The bytes and the records read so far.
  ReplayFile Take() { return {std::move(bytes_), std::move(records_)}; }

 private:
  Expected<void> scan(size_t limit);
  Expected<void> closeRecord(size_t begin, size_t end);

  ReplayBytes bytes_;
  size_t pos_ = 0;       // the first line not yet scanned
  size_t lineEnd_ = 0;   // past the last line feed taken
  bool inside_ = false;  // pos_ is inside a record, which began at recordAt_
  size_t recordAt_ = 0;
  ReplayRecords records_;
};

// Reads fd to its end in large chunks, into one buffer of the file's size
// when it is a regular file. Fails with the error text of a read that failed, naming the file by
// path, or the report of an invalid record.
Expected<ReplayFile> ReadReplayRecords(int fd, std::string_view path);

}  // namespace brimlet
