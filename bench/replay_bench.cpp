// Loading a replay file: many debug records read back from a file on disk
// (in the page cache after the first pass).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "benches.h"
#include "replay.h"

namespace bench {

namespace {

// The log written once to a temporary file, removed at exit.
const std::string& replayFile(size_t bytes) {
  // Keyed by size, so later calls return the path without writing again.
  static std::map<size_t, std::string> paths;
  auto it = paths.find(bytes);
  if (it != paths.end()) return it->second;
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/brimlet-bench-XXXXXX";
  // mkstemp replaces the X's in place, so path holds the real file name from here on.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  const std::string& log = Corpus("replay/" + SizeLabel(bytes), [=] { return ReplayLog(bytes); });
  // write may take fewer bytes than asked, so the loop goes on from off until the whole log is
  // out.
  for (size_t off = 0; off < log.size();) {
    ssize_t n = write(fd, log.data() + off, log.size() - off);
    if (n <= 0) {
      std::perror("write");
      std::abort();
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  // Constructed before the handler is registered, so at exit the handler runs first and still
  // finds the list alive. It is registered only while the list is empty, so one handler removes
  // all the files.
  static std::vector<std::string> toRemove;
  if (toRemove.empty())
    std::atexit([] {
      for (const auto& p : toRemove) unlink(p.c_str());
    });
  toRemove.push_back(path);
  return paths.emplace(bytes, path).first->second;
}

void registerSize(size_t bytes) {
  const std::string label = SizeLabel(bytes);
  benchmark::RegisterBenchmark(("ReplayLoad/" + label).c_str(), [=](benchmark::State& state) {
    const std::string& path = replayFile(bytes);
    size_t records = 0;
    for (auto _ : state) {
      // A fresh descriptor starts at offset 0 in each pass; opening and closing it are part of the
      // timed work.
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      brimlet::Expected<brimlet::ReplayFile> map = brimlet::ReadReplayRecords(fd, path);
      close(fd);
      if (!map) {
        state.SkipWithError("the replay file did not load");
        break;
      }
      // Taken before the reset below empties the result.
      records = map->records.size();
      // Freeing the records and the bytes is not part of loading.
      state.PauseTiming();
      *map = brimlet::ReplayFile{};
      state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records);
    // The same corpus name as in replayFile, so this finds the string already written to the file,
    // and its size is the file's size.
    const size_t size = Corpus("replay/" + label, [=] { return ReplayLog(bytes); }).size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  });
  RegisterBaselines("replay/" + label, [=]() -> const std::string& {
    return Corpus("replay/" + label, [=] { return ReplayLog(bytes); });
  });
}

}  // namespace

void RegisterReplayBenchmarks(const Sizes& sizes) {
  registerSize(sizes.replaySmall);
  registerSize(sizes.replay);
}

}  // namespace bench
