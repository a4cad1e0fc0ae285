// Trimming and splitting over lines as apt prints them.
#include <benchmark/benchmark.h>

#include <cstring>

#include "benches.h"
#include "text.h"

namespace bench {

namespace {

// Calls f with each line of text, cut at line feeds.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  // A line feed ends a line rather than starting a new one: "a\n\nb" gives "a", "" and "b", while
  // "a\n" gives only "a". Empty text gives no call at all.
  while (!text.empty()) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    const size_t len = nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    f(text.substr(0, len));
    text.remove_prefix(nl == nullptr ? len : len + 1);
  }
}

using Data = std::function<const std::string&()>;

// body walks the whole input once per iteration, so the rate is in input bytes, whatever the
// number of lines.
void registerOne(const std::string& name, Data data, void (*body)(std::string_view)) {
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    const std::string& in = data();
    for (auto _ : state) body(in);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  });
}

void trimLines(std::string_view in) {
  forEachLine(in, [](std::string_view line) { benchmark::DoNotOptimize(brimlet::Trim(line)); });
}

// The allocation-free path the package reader takes.
void splitFields(std::string_view in) {
  brimlet::ForEachTrimmedLine(in, [](std::string_view line) {
    std::string_view words[2];
    benchmark::DoNotOptimize(brimlet::SplitFields(line, ":", words));
    benchmark::DoNotOptimize(words);
  });
}

// Notice values cut at apostrophes, four fields at most.
void splitFieldsApostrophes(std::string_view in) {
  forEachLine(in, [](std::string_view line) {
    // "Can't select versions from package 'bench-virtual-0' as it is purely virtual" has three
    // apostrophes and so four parts, the third being the name.
    std::string_view words[4];
    benchmark::DoNotOptimize(brimlet::SplitFields(line, "'", words));
    benchmark::DoNotOptimize(words);
  });
}

// Stops after the first whole line that reaches bytes, so the text may run slightly over but never
// ends inside a line.
std::string noticeLines(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += "Can't select versions from package 'bench-virtual-" + std::to_string(i) + "' as it is purely virtual\n";
  }
  return out;
}

}  // namespace

void RegisterStringsBenchmarks(const Sizes& sizes) {
  for (size_t bytes : {sizes.small, sizes.large}) {
    const std::string label = SizeLabel(bytes);
    // These callbacks run after this function has returned, so they hold bytes and label by value.
    const Data padded = [=]() -> const std::string& {
      return Corpus("padded/" + label, [=] { return PaddedLines(bytes); });
    };
    const Data paragraph = [=]() -> const std::string& {
      // The apt benchmarks use the same name and generator, so both groups share one string for
      // each size. The two must stay in step, since whichever runs first decides the text.
      return Corpus("apt-oneparagraph/" + label, [=] { return AptOneParagraph(bytes); });
    };
    const Data notices = [=]() -> const std::string& {
      return Corpus("notices/" + label, [=] { return noticeLines(bytes); });
    };
    registerOne("Trim/" + label, padded, trimLines);
    RegisterBaselines("padded/" + label, padded);
    // No baselines are added for this corpus here, because the apt group already registers them.
    registerOne("SplitFields/" + label, paragraph, splitFields);
    registerOne("SplitFields/apostrophes/" + label, notices, splitFieldsApostrophes);
    RegisterBaselines("notices/" + label, notices);
  }
}

}  // namespace bench
