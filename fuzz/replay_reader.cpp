// The replay-file reader. The input is a whole replay file; it is fed to the
// reader in pieces of varying size (markers and line ends split anywhere)
// and through a file descriptor, and both must agree with a line-by-line
// reading written here from the file rules: lines cut at "\n", one final
// carriage return dropped, markers found anywhere in a line, an open record
// dropped at the end, the first bad record the fault, no bound on a line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "json_read.h"
#include "replay_internal.h"

namespace {

constexpr std::string_view kStart = "EXECUTION-OBJ-START";
constexpr std::string_view kEnd = "EXECUTION-OBJ-END";

struct Outcome {
  std::map<std::string, brimlet::Execution> records;
  std::optional<std::string> fault;
  bool operator==(const Outcome&) const = default;
};

Outcome ReadByLines(std::string_view file) {
  Outcome o;
  bool inside = false;
  std::string payload;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    std::string_view line = file.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? file.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!inside) {
      if (line.find(kStart) != std::string_view::npos) {
        inside = true;
        payload.clear();
      }
      continue;
    }
    if (line.find(kEnd) == std::string_view::npos) {
      payload.append(line);
      payload.push_back('\n');
      continue;
    }
    inside = false;
    brimlet::Expected<brimlet::Execution> read = brimlet::ParseExecution(payload);
    if (!read) {
      o.fault = read.error().message;
      o.records.clear();
      return o;
    }
    o.records.insert_or_assign(read->Cmd, *read);
  }
  return o;
}

// Every record with its output decoded, as a look-up decodes it.
Outcome Collect(std::optional<std::string> fault, const brimlet::ReplayFile& file) {
  Outcome o;
  o.fault = std::move(fault);
  for (const auto& [cmd, record] : file.records) {
    brimlet::Expected<brimlet::ExecutionPtr> e = file.Decode(cmd);
    FUZZ_REQUIRE(e.has_value() && *e != nullptr, "a loaded record decodes");
    FUZZ_REQUIRE((*e)->Cmd == cmd && (*e)->ExitCode == record.exitCode, "each record is stored under its Cmd");
    o.records.emplace(cmd, **e);
  }
  return o;
}

// Why a record is not a valid record, from the report of a reader's failure.
std::string RecordFault(const brimlet::Failure& failure) {
  constexpr std::string_view kHead = "Error encountered deserializing Execution object.\n";
  FUZZ_REQUIRE(failure.line && failure.message.starts_with(kHead), "a reader fails with the record report");
  return failure.message.substr(kHead.size());
}

// A small generator, seeded from the input, for the piece sizes.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
};

Outcome ReadInPieces(std::string_view file, Rng& rng) {
  const uint64_t size = file.size();
  const uint64_t hints[] = {0, size, size / 2, size * 2 + 1};
  brimlet::ReplayRecordReader reader(hints[rng.Next() % 4]);
  // Tiny pieces split markers and line ends anywhere; larger ones keep long
  // inputs quick to read.
  const uint64_t bounds[] = {8, 97, 1 + size / 4};
  const uint64_t bound = bounds[rng.Next() % 3];
  while (!file.empty()) {
    size_t n = static_cast<size_t>(1 + rng.Next() % bound);
    if (n > file.size()) n = file.size();
    if (brimlet::Expected<void> fed = brimlet::FeedReplayBytes(reader, file.substr(0, n)); !fed)
      return Collect(RecordFault(fed.error()), {});
    file.remove_prefix(n);
  }
  if (brimlet::Expected<void> finished = reader.Finish(); !finished) return Collect(RecordFault(finished.error()), {});
  return Collect(std::nullopt, reader.Take());
}

Outcome ReadFromFd(std::string_view file) {
  const int fd = memfd_create("replay", MFD_CLOEXEC);
  FUZZ_REQUIRE(fd >= 0, "memfd_create");
  for (std::string_view rest = file; !rest.empty();) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    FUZZ_REQUIRE(n > 0, "write to memfd");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  FUZZ_REQUIRE(lseek(fd, 0, SEEK_SET) == 0, "rewind memfd");
  brimlet::Expected<brimlet::ReplayFile> records = brimlet::ReadReplayRecords(fd, "replay");
  close(fd);
  // A failed read, which has another form, fails RecordFault too.
  if (!records) return Collect(RecordFault(records.error()), {});
  return Collect(std::nullopt, *records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const Outcome expected = ReadByLines(file);

  Rng rng{size};
  for (size_t i = 0; i < size; ++i) rng.s = rng.s * 31 + data[i];
  FUZZ_REQUIRE(ReadInPieces(file, rng) == expected, "pieces read like whole lines");
  // The descriptor path allocates its large read buffer each time, which is
  // slow under the sanitizers: take it for one input in eight.
  if (rng.Next() % 8 == 0) FUZZ_REQUIRE(ReadFromFd(file) == expected, "a file read like whole lines");
  return 0;
}
