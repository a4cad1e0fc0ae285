#include "replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "json_read.h"
#include "log.h"

namespace brimlet {

namespace {

// Large reads keep the system-call cost small next to the parsing.
constexpr size_t kChunkSize = size_t{1} << 20;
// A record buffer grown past this is released after its record, so one huge
// record does not keep its buffer alive beside the map.
constexpr size_t kKeepCapacity = size_t{4} << 20;

}  // namespace

std::optional<std::string> ReplayRecordReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    size_t len = nl == nullptr ? bytes.size() : static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
    take(bytes.substr(0, len));
    if (nl == nullptr) break;
    ++consumed_;
    if (auto fault = endLine()) return fault;
    bytes.remove_prefix(len + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ReplayRecordReader::Finish() {
  if (lineOpen_) {
    if (auto fault = endLine()) return fault;
  }
  // A record opened and never closed is dropped without a word.
  inside_ = false;
  std::string().swap(payload_);
  return std::nullopt;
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

std::optional<std::string> ReplayRecordReader::endLine() {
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
    return std::nullopt;
  }
  if (payload_.size() > lineStart_ && payload_.back() == '\r') payload_.pop_back();
  std::string_view line(payload_);
  line.remove_prefix(lineStart_);
  if (line.find(kEndMarker) == std::string_view::npos) {
    payload_.push_back('\n');
    lineStart_ = payload_.size();
    return std::nullopt;
  }
  payload_.resize(lineStart_);
  inside_ = false;
  return closeRecord();
}

std::optional<std::string> ReplayRecordReader::closeRecord() {
  Expected<Execution> read = ParseExecution(payload_);
  if (!read) return std::move(read.error().message);
  Execution e = std::move(*read);
  if (payload_.capacity() > kKeepCapacity) {
    std::string().swap(payload_);
  } else {
    payload_.clear();
  }
  std::string cmd = e.Cmd;
  // A later record for the same command line replaces the earlier one.
  records_.insert_or_assign(std::move(cmd), std::make_shared<const Execution>(std::move(e)));
  return std::nullopt;
}

std::optional<ReplayFault> ReadReplayRecords(int fd, CmdExecs& out) {
  uint64_t sizeHint = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) sizeHint = static_cast<uint64_t>(st.st_size);
  ReplayRecordReader reader(sizeHint);
  auto buf = std::make_unique_for_overwrite<char[]>(kChunkSize);
  for (;;) {
    ssize_t n = read(fd, buf.get(), kChunkSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReplayFault{errno, {}};
    }
    if (n == 0) break;
    if (auto fault = reader.Feed(std::string_view(buf.get(), static_cast<size_t>(n)))) {
      return ReplayFault{0, std::move(*fault)};
    }
  }
  if (auto fault = reader.Finish()) return ReplayFault{0, std::move(*fault)};
  out = reader.TakeRecords();
  return std::nullopt;
}

std::unique_ptr<ReplayExecutor> NewReplayExecutor(const std::string& logFilepath) {
  int fd = open(logFilepath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Fatal("open " + logFilepath + ": " + ErrnoText(err));
  }
  CmdExecs cmdExecs;
  std::optional<ReplayFault> fault = ReadReplayRecords(fd, cmdExecs);
  close(fd);
  if (fault) {
    if (fault->readErrno != 0) Fatal("read " + logFilepath + ": " + ErrnoText(fault->readErrno));
    Fatalf("Error encountered deserializing Execution object.\n%s", fault->record);
  }
  return std::make_unique<ReplayExecutor>(logFilepath, std::move(cmdExecs));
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
