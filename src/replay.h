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

using CmdExecs = std::unordered_map<std::string, ExecutionPtr>;

class ReplayExecutor : public Executor {
 public:
  explicit ReplayExecutor(CmdExecs cmdExecs) : cmdExecs_(std::move(cmdExecs)) {}

  // The recorded execution for the command line, or the report that it is
  // not in the recording.
  Expected<ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& arg) override;

  // Every recorded command line, in the map's order.
  std::vector<std::string> getCmds() const;

 private:
  CmdExecs cmdExecs_;
};

// Reads the whole replay file at path. Fails with the error text of a file
// that cannot be opened or read, or the report of a record that is not one.
Expected<std::unique_ptr<ReplayExecutor>> NewReplayExecutor(const std::string& path);

// Whether the replay file is the very file at the log path, which Init
// would remove before the replay file is read. A link at the log path is
// removed, not what it points to, so the log path itself is not followed.
bool ReplaysOwnLog(const std::string& replayPath, const std::string& logPath);

// Collects the records framed by the start and end markers while the bytes
// of a replay file arrive in pieces of any size. Lines are cut as they come;
// only the text of the record being read is kept, so memory stays close to
// the size of the records themselves.
class ReplayRecordReader {
 public:
  // sizeHint is the file's size when known, else 0. It only keeps a record's
  // buffer from growing far past what the rest of the file can fill.
  explicit ReplayRecordReader(uint64_t sizeHint = 0) : sizeHint_(sizeHint) {}

  // Takes the next bytes. Fails with the report of a record whose text is
  // not a valid record; the reader is spent after that.
  Expected<void> Feed(std::string_view bytes);
  // The end of the file: a last line without a line feed still counts, and
  // a record still open is dropped.
  Expected<void> Finish();

  // The records read so far, by command line.
  CmdExecs TakeRecords() { return std::move(records_); }

 private:
  void take(std::string_view piece);
  void scanOutside(std::string_view piece);
  void appendPayload(std::string_view piece);
  Expected<void> endLine();
  Expected<void> closeRecord();

  uint64_t sizeHint_;
  uint64_t consumed_ = 0;  // bytes taken so far
  bool lineOpen_ = false;  // bytes seen since the last line feed
  bool inside_ = false;
  // Outside a record: whether the current line holds the start marker, and
  // its last bytes in case the marker straddles two pieces.
  bool sawStart_ = false;
  std::string tail_;
  // Inside a record: its text so far; the current line begins at lineStart_.
  std::string payload_;
  size_t lineStart_ = 0;
  CmdExecs records_;
};

// Reads fd to its end in large chunks. Fails with the error text of a read
// that failed, naming the file by path, or the report of an invalid record.
Expected<CmdExecs> ReadReplayRecords(int fd, std::string_view path);

}  // namespace brimlet
