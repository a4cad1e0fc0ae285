#include "replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd.h"
#include "json_read.h"
#include "log.h"

namespace brimlet {

namespace {

// Large reads keep the system-call cost small next to the parsing.
constexpr size_t kChunkSize = size_t{1} << 20;
// A record buffer grown past this is released after its record, so one huge
// record does not keep its buffer alive beside the map.
constexpr size_t kKeepCapacity = size_t{4} << 20;

// The record that a record's text holds, or the report of why it holds none.
Expected<Execution> parseRecord(std::string_view payload) {
  Expected<Execution> read = ParseExecution(payload);
  if (!read) return FailLine(Sprintf("Error encountered deserializing Execution object.\n%s", read.error().message));
  return read;
}

}  // namespace

Expected<void> ReplayRecordReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    size_t len = nl == nullptr ? bytes.size() : static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
    take(bytes.substr(0, len));
    if (nl == nullptr) break;
    ++consumed_;
    if (Expected<void> ended = endLine(); !ended) return ended;
    bytes.remove_prefix(len + 1);
  }
  return {};
}

Expected<void> ReplayRecordReader::Finish() {
  if (lineOpen_) {
    if (Expected<void> ended = endLine(); !ended) return ended;
  }
  // A record opened and never closed is dropped without a word.
  inside_ = false;
  std::string().swap(payload_);
  return {};
}

void ReplayRecordReader::take(std::string_view piece) {
  if (piece.empty()) return;
  consumed_ += piece.size();
  lineOpen_ = true;
  if (inside_) {
    appendPayload(piece);
  } else if (!sawStart_) {
    scanOutside(piece);
  }
}

void ReplayRecordReader::scanOutside(std::string_view piece) {
  const size_t keep = kStartMarker.size() - 1;
  if (!tail_.empty()) {
    // The marker may begin in the line's earlier piece.
    std::string joined = tail_;
    joined.append(piece.substr(0, keep));
    if (joined.find(kStartMarker) != std::string::npos) {
      sawStart_ = true;
      return;
    }
  }
  if (piece.find(kStartMarker) != std::string_view::npos) {
    sawStart_ = true;
    return;
  }
  tail_.append(piece.substr(piece.size() > keep ? piece.size() - keep : 0));
  if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
}

void ReplayRecordReader::appendPayload(std::string_view piece) {
  size_t need = payload_.size() + piece.size();
  if (need > payload_.capacity()) {
    // Grow geometrically, but never past what the rest of the file can
    // still bring: a record of nearly the whole file then needs one buffer
    // of the file's size, not twice that.
    uint64_t want = std::max<uint64_t>(need, uint64_t{payload_.capacity()} * 2);
    // A file that grew past its size hint falls back to plain doubling.
    if (sizeHint_ >= consumed_) want = std::min<uint64_t>(want, need + (sizeHint_ - consumed_));
    payload_.reserve(static_cast<size_t>(want));
  }
  payload_.append(piece);
}

Expected<void> ReplayRecordReader::endLine() {
  lineOpen_ = false;
  if (!inside_) {
    // The rest of the start line (a date prefix, say) is not record text.
    if (sawStart_) {
      inside_ = true;
      payload_.clear();
      lineStart_ = 0;
    }
    sawStart_ = false;
    tail_.clear();
    return {};
  }
  if (payload_.size() > lineStart_ && payload_.back() == '\r') payload_.pop_back();
  std::string_view line(payload_);
  line.remove_prefix(lineStart_);
  if (line.find(kEndMarker) == std::string_view::npos) {
    payload_.push_back('\n');
    lineStart_ = payload_.size();
    return {};
  }
  payload_.resize(lineStart_);
  inside_ = false;
  return closeRecord();
}

Expected<void> ReplayRecordReader::closeRecord() {
  Expected<Execution> parsed = parseRecord(payload_);
  if (!parsed) return Unexpected(std::move(parsed).error());
  Execution& e = *parsed;
  if (payload_.capacity() > kKeepCapacity) {
    std::string().swap(payload_);
  } else {
    payload_.clear();
  }
  std::string cmd = e.Cmd;
  // A later record for the same command line replaces the earlier one.
  records_.insert_or_assign(std::move(cmd), std::make_shared<const Execution>(std::move(e)));
  return {};
}

Expected<CmdExecs> ReadReplayRecords(int fd, std::string_view path) {
  uint64_t sizeHint = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) sizeHint = static_cast<uint64_t>(st.st_size);
  ReplayRecordReader reader(sizeHint);
  auto buf = std::make_unique_for_overwrite<char[]>(kChunkSize);
  for (;;) {
    ssize_t n = read(fd, buf.get(), kChunkSize);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail("read " + std::string(path) + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    Expected<void> fed = reader.Feed(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (!fed) return Unexpected(std::move(fed).error());
  }
  if (Expected<void> finished = reader.Finish(); !finished) return Unexpected(std::move(finished).error());
  return reader.TakeRecords();
}

Expected<std::unique_ptr<ReplayExecutor>> NewReplayExecutor(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    return Fail("open " + path + ": " + ErrnoText(err));
  }
  Expected<CmdExecs> records = ReadReplayRecords(fd.Get(), path);
  if (!records) return Unexpected(std::move(records).error());
  return std::make_unique<ReplayExecutor>(std::move(*records));
}

bool ReplaysOwnLog(const std::string& replayPath, const std::string& logPath) {
  struct stat replay {}, log {};
  return stat(replayPath.c_str(), &replay) == 0 && lstat(logPath.c_str(), &log) == 0 &&
         replay.st_dev == log.st_dev && replay.st_ino == log.st_ino;
}

Expected<ExecutionPtr> ReplayExecutor::Exec(std::string_view name, const std::vector<std::string>& arg) {
  std::string cmd = CmdLine(name, arg);
  // The stored record is handed out whatever its exit code; callers check it.
  if (auto it = cmdExecs_.find(cmd); it != cmdExecs_.end()) return it->second;
  std::string available;
  if (cmdExecs_.empty()) {
    available = " NONE";
  } else {
    for (const std::string& c : getCmds()) {
      available.push_back('\n');
      available += c;
    }
  }
  return FailLine(Sprintf("Unable to replay command '%s'.\nNo command found in the debug log; available commands:%s",
                          cmd, available));
}

std::vector<std::string> ReplayExecutor::getCmds() const {
  std::vector<std::string> cmds;
  cmds.reserve(cmdExecs_.size());
  for (const auto& [cmd, execution] : cmdExecs_) cmds.push_back(cmd);
  return cmds;
}

}  // namespace brimlet
