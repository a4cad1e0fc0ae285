// Serialize, the debug record written in pieces, and the JSON record reader
// over plain text and text full of escapes.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>

#include "benches.h"
#include "json_read.h"
#include "json_write_internal.h"
#include "record.h"

namespace bench {

namespace {

const brimlet::Execution& recordOf(const std::string& kind, size_t bytes) {
  static std::map<std::string, brimlet::Execution> records;
  const std::string key = kind + "/" + SizeLabel(bytes);
  auto it = records.find(key);
  if (it != records.end()) return it->second;
  brimlet::Execution e;
  e.Cmd = "apt-cache --quiet=0 --no-all-versions show bench-pkg-000000";
  e.CombinedOut = kind == "plain" ? PlainText(bytes) : EscapeText(bytes);
  return records.emplace(key, std::move(e)).first->second;
}

const std::string& jsonOf(const std::string& kind, size_t bytes) {
  return Corpus("json-" + kind + "/" + SizeLabel(bytes), [&] { return ExecutionJSON(recordOf(kind, bytes)); });
}

void registerKind(const std::string& kind, size_t bytes) {
  const std::string label = kind + "/" + SizeLabel(bytes);
  benchmark::RegisterBenchmark(("Serialize/" + label).c_str(), [=](benchmark::State& state) {
    const brimlet::Execution& e = recordOf(kind, bytes);
    size_t written = 0;
    for (auto _ : state) {
      std::string json = ExecutionJSON(e);
      written = json.size();
      benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes_per_input_byte"] =
        static_cast<double>(written) / static_cast<double>(e.CombinedOut.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.CombinedOut.size()));
  });
  // The debug record as the log takes it: encoded into a fixed buffer and
  // handed on piece by piece (the sink only counts), so the rate is of the
  // encoder itself, without the page faults of a fresh output string.
  benchmark::RegisterBenchmark(("SerializePieces/" + label).c_str(), [=](benchmark::State& state) {
    const brimlet::Execution& e = recordOf(kind, bytes);
    size_t written = 0;
    const brimlet::PieceSink sink = [&written](std::string_view piece, bool) {
      written += piece.size();
      benchmark::DoNotOptimize(piece.data());
      return 0;
    };
    for (auto _ : state) {
      written = 0;
      if (brimlet::WriteDebugRecord(e, sink) != 0) state.SkipWithError("sink failed");
    }
    state.counters["json_bytes_per_input_byte"] =
        static_cast<double>(written) / static_cast<double>(e.CombinedOut.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.CombinedOut.size()));
  });
  // The reader takes the JSON text and yields the record's texts; the
  // rate is of JSON bytes read, the decoded rate is shown beside it.
  benchmark::RegisterBenchmark(("ParseExecution/" + label).c_str(), [=](benchmark::State& state) {
    const std::string& json = jsonOf(kind, bytes);
    size_t decoded = 0;
    for (auto _ : state) {
      brimlet::Expected<brimlet::Execution> e = brimlet::ParseExecution(json);
      if (!e) {
        state.SkipWithError(e.error().message.c_str());
        break;
      }
      decoded = e->CombinedOut.size();
      benchmark::DoNotOptimize(e);
    }
    state.counters["decoded_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(decoded) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  });
  RegisterBaselines("text-" + label, [=]() -> const std::string& { return recordOf(kind, bytes).CombinedOut; });
  RegisterBaselines("json-" + label, [=]() -> const std::string& { return jsonOf(kind, bytes); });
}

}  // namespace

void RegisterRecordBenchmarks(const Sizes& sizes) {
  for (const char* kind : {"plain", "escapes"}) {
    for (size_t bytes : {sizes.small, sizes.large}) registerKind(kind, bytes);
  }
}

}  // namespace bench
