/*
 * Registers two reference rates over the bytes another benchmark reads, a line feed scan and a
 * plain copy, so that its throughput can be set against them. Both lambdas copy the data callback
 * and call it only when they run, so registering builds no input.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "benches.h"

namespace bench {

void RegisterBaselines(const std::string& label, std::function<const std::string&()> data) {
  benchmark::RegisterBenchmark(("Baseline/memchr/" + label).c_str(), [data](benchmark::State& state) {
    const std::string& in = data();
    for (auto _ : state) {
      size_t lines = 0;
      const char* p = in.data();
      const char* end = p + in.size();
      // Each find moves p just past the line feed, so "a\nb" counts 1: a last line without a line
      // feed is not counted.
      while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(nl) + 1;
      }
      benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  });
  benchmark::RegisterBenchmark(("Baseline/memcpy/" + label).c_str(), [data](benchmark::State& state) {
    const std::string& in = data();
    // Touched once beforehand so the copy pays no page faults.
    std::string out(in.size(), '\0');
    for (auto _ : state) {
      std::memcpy(out.data(), in.data(), in.size());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  });
}

}  // namespace bench
