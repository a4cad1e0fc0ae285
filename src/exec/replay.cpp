// Speed: serves the replay load's budget (ReplayLoad >= 800 MB/s, and a
// replay's memory below 2 L + 16 MiB, bench/README.md). Measure a change
// before and after, A B A B: brimlet_bench --benchmark_filter='^ReplayLoad'
// and bench/replay_lazy.sh.
#include "replay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fd.h"
#include "json_read.h"
#include "log.h"
#include "marker.h"
#include "replay_internal.h"
#include "signals.h"

namespace brimlet {

namespace {

// Large reads keep the system-call cost small next to the checking.
constexpr size_t kChunkSize = size_t{1} << 20;

constexpr std::string_view kRecordFault = "Error encountered deserializing Execution object.\n%s";

// The fault of a record's text as the reader of whole lines saw it: each
// line without one final carriage return. A text that fails as it stands in
// the file fails so too, and only a carriage return can change the fault's
// wording, so the copy is made for faults alone.
std::string recordFault(std::string_view payload, std::string fault) {
  if (payload.find('\r') == std::string_view::npos) return fault;
  std::string lines;
  lines.reserve(payload.size());
  while (!payload.empty()) {
    const size_t nl = payload.find('\n');
    std::string_view line = payload.substr(0, nl);
    payload.remove_prefix(nl == std::string_view::npos ? payload.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.append(line);
    lines.push_back('\n');
  }
  Expected<Execution> read = ParseExecution(lines);
  return read ? fault : std::move(read).error().message;
}

// A large buffer is filled by read at once: in huge pages it takes a page
// fault for every 2 MiB instead of every 4 KiB, half the cost of reading it.
// Only advice: where the system has no huge pages nothing changes.
void adviseHugePages(char* data, size_t size) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (size < 2 * kHuge) return;
  const size_t skip = (kHuge - reinterpret_cast<uintptr_t>(data) % kHuge) % kHuge;
  const size_t whole = (size - skip) / kHuge * kHuge;
  if (whole > 0) (void)madvise(data + skip, whole, MADV_HUGEPAGE);
}

}  // namespace

ReplayBytes& ReplayBytes::operator=(ReplayBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ReplayBytes::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

char* ReplayBytes::Room(size_t n) {
  if (capacity_ - size_ < n) {
    // Large blocks are remapped by realloc, not copied, as the buffer grows.
    const size_t want = std::max(size_ + n, capacity_ * 2);
    void* grown = std::realloc(data_, want);
    // As operator new does: the out-of-memory handler, else bad_alloc.
    while (grown == nullptr) {
      std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) throw std::bad_alloc();
      handler();
      grown = std::realloc(data_, want);
    }
    data_ = static_cast<char*>(grown);
    capacity_ = want;
    adviseHugePages(data_, capacity_);
  }
  return data_ + size_;
}

ReplayRecordReader::ReplayRecordReader(uint64_t sizeHint) {
  if (sizeHint > 0) bytes_.Room(static_cast<size_t>(sizeHint) + kChunkSize);
}

Expected<void> FeedReplayBytes(ReplayRecordReader& reader, std::string_view bytes) {
  if (bytes.empty()) return {};
  std::memcpy(reader.Room(bytes.size()), bytes.data(), bytes.size());
  return reader.Commit(bytes.size());
}

Expected<void> ReplayRecordReader::Commit(size_t n) {
  const size_t from = bytes_.View().size();
  bytes_.Commit(n);
  const void* nl = memrchr(bytes_.View().data() + from, '\n', n);
  if (nl == nullptr) return {};
  lineEnd_ = static_cast<size_t>(static_cast<const char*>(nl) - bytes_.View().data()) + 1;
  return scan(lineEnd_);
}

Expected<void> ReplayRecordReader::Finish() {
  // The last line counts without its line feed; a record still open after
  // it is dropped without a word.
  Expected<void> scanned = scan(bytes_.View().size());
  inside_ = false;
  return scanned;
}

// Takes the lines before limit, which ends a line. Markers are found
// anywhere in a line: a start line opens a record after it, an end line
// closes it before it, and the rest of either line is no record text.
Expected<void> ReplayRecordReader::scan(size_t limit) {
  const std::string_view all = bytes_.View();
  while (pos_ < limit) {
    const std::string_view lines = all.substr(pos_, limit - pos_);
    size_t at = FindMarker(lines, inside_ ? kEndMarker : kStartMarker);
    if (at == std::string_view::npos) {
      pos_ = limit;
      break;
    }
    const size_t nl = lines.find('\n', at);
    const size_t next = nl == std::string_view::npos ? limit : pos_ + nl + 1;
    if (!inside_) {
      inside_ = true;
      recordAt_ = next;
    } else {
      const size_t before = lines.rfind('\n', at);
      const size_t lineStart = before == std::string_view::npos ? pos_ : pos_ + before + 1;
      inside_ = false;
      if (Expected<void> closed = closeRecord(recordAt_, lineStart); !closed) return closed;
    }
    pos_ = next;
  }
  return {};
}

Expected<void> ReplayRecordReader::closeRecord(size_t begin, size_t end) {
  const std::string_view all = bytes_.View();
  const std::string_view payload = all.substr(begin, end - begin);
  Expected<LazyExecution> read = ParseExecutionLazily(payload);
  if (!read) return FailLine(Sprintf(kRecordFault, recordFault(payload, std::move(read).error().message)));
  const std::string_view out = read->CombinedOutLiteral;
  const ReplayRecord record{begin, out.empty() ? 0 : static_cast<size_t>(out.data() - all.data()), out.size(),
                            read->ExitCode};
  // A later record for the same command line replaces the earlier one.
  records_.insert_or_assign(std::move(read->Cmd), record);
  return {};
}

Expected<ExecutionPtr> ReplayFile::Decode(const std::string& cmd) const {
  const auto it = records.find(cmd);
  if (it == records.end()) return ExecutionPtr{};
  const ReplayRecord& r = it->second;
  Expected<std::string> out = DecodeStringLiteral(bytes.View().substr(r.outAt, r.outSize));
  if (!out) return FailLine(Sprintf(kRecordFault, out.error().message));
  auto e = std::make_shared<Execution>();
  e->Cmd = cmd;
  e->CombinedOut = std::move(*out);
  e->ExitCode = r.exitCode;
  return ExecutionPtr(std::move(e));
}

Expected<ReplayFile> ReadReplayRecords(int fd, std::string_view path) {
  // A regular file's size is known: its bytes are read into one buffer of
  // that size (and a chunk to spare), never moved as they arrive.
  uint64_t sizeHint = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) sizeHint = static_cast<uint64_t>(st.st_size);
  ReplayRecordReader reader(sizeHint);
  for (;;) {
    ssize_t n = read(fd, reader.Room(kChunkSize), kChunkSize);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return FailLine("read " + std::string(path) + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    if (Expected<void> fed = reader.Commit(static_cast<size_t>(n)); !fed) return Unexpected(std::move(fed).error());
  }
  if (Expected<void> finished = reader.Finish(); !finished) return Unexpected(std::move(finished).error());
  return reader.Take();
}

Expected<std::unique_ptr<ReplayExecutor>> NewReplayExecutor(const std::string& path) {
  // A FIFO's open waits for its writer: a signal meanwhile ends the run, as
  // at every other moment before the line; any other interruption retries.
  int opened;
  while ((opened = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    const int err = errno;
    if (err != EINTR) return FailLine("open " + path + ": " + ErrnoText(err));
    if (const int sig = ReceivedSignal(); sig != 0) return Fail(InterruptedText(sig));
  }
  UniqueFd fd(opened);
  Expected<ReplayFile> file = ReadReplayRecords(fd.Get(), path);
  if (!file) return Unexpected(std::move(file).error());
  return std::make_unique<ReplayExecutor>(std::move(*file));
}

bool ReplaysOwnLog(const std::string& replayPath, const std::string& logPath) {
  struct stat replay {
  }, log{};
  return stat(replayPath.c_str(), &replay) == 0 && lstat(logPath.c_str(), &log) == 0 && replay.st_dev == log.st_dev &&
         replay.st_ino == log.st_ino;
}

Expected<ExecutionPtr> ReplayExecutor::Exec(std::string_view name, const std::vector<std::string>& args) {
  std::string cmd = CmdLine(name, args);
  // The stored record is handed out whatever its exit code; callers check
  // it. Its output is decoded once, on the first look-up.
  if (auto it = decoded_.find(cmd); it != decoded_.end()) return it->second;
  Expected<ExecutionPtr> decoded = file_.Decode(cmd);
  if (!decoded) return decoded;
  if (*decoded != nullptr) return decoded_.try_emplace(std::move(cmd), std::move(*decoded)).first->second;
  std::string available;
  if (file_.records.empty()) {
    available = " NONE";
  } else {
    for (const std::string& c : GetCmds()) {
      available.push_back('\n');
      available += c;
    }
  }
  return FailLine(Sprintf("Unable to replay command '%s'.\nNo command found in the debug log; available commands:%s",
                          cmd, available));
}

std::vector<std::string> ReplayExecutor::GetCmds() const {
  // In the log's order (a command recorded twice where its later record
  // stands), so that the report reads as the log does.
  std::vector<std::pair<size_t, const std::string*>> byPlace;
  byPlace.reserve(file_.records.size());
  for (const auto& [cmd, record] : file_.records) byPlace.emplace_back(record.at, &cmd);
  std::sort(byPlace.begin(), byPlace.end());
  std::vector<std::string> cmds;
  cmds.reserve(byPlace.size());
  for (const auto& [at, cmd] : byPlace) cmds.push_back(*cmd);
  return cmds;
}

}  // namespace brimlet
