// The listing over synthetic apt output, answered by an in-memory executor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "apt.h"
#include "benches.h"

namespace bench {

namespace {

// Answers each command line from a table; an unknown one is a broken
// benchmark, not a result.
class MemoryExecutor : public brimlet::Executor {
 public:
  void Add(std::string cmd, std::string out) {
    auto e = std::make_shared<brimlet::Execution>();
    e->Cmd = cmd;
    e->CombinedOut = std::move(out);
    e->ExitCode = 0;
    table_[std::move(cmd)] = std::move(e);
  }
  brimlet::Expected<brimlet::ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& args) override {
    const std::string cmd = brimlet::CmdLine(name, args);
    auto it = table_.find(cmd);
    if (it == table_.end()) {
      std::fprintf(stderr, "benchmark executor has no answer for: %s\n", cmd.c_str());
      std::abort();
    }
    return it->second;
  }

 private:
  std::unordered_map<std::string, brimlet::ExecutionPtr> table_;
};

const std::vector<std::string> kNames = {"bench-pkg-000000", kVirtualName};

// An executor whose apt-cache run prints out, whose resolver pipeline
// names one provider of the virtual name, and whose listing of that
// provider gives its record.
std::unique_ptr<MemoryExecutor> executorFor(const std::string& out) {
  auto ex = std::make_unique<MemoryExecutor>();
  std::vector<std::string> args = {"--quiet=0", "--no-all-versions", "show"};
  args.insert(args.end(), kNames.begin(), kNames.end());
  ex->Add(brimlet::CmdLine("apt-cache", args), out);
  ex->Add(brimlet::CmdLine("bash", {"-c", std::string("apt-cache showpkg ") + kVirtualName +
                                              " | grep -A 1 \"Reverse Provides\" | tail -1"}),
          "bench-provider 1.0-1\n");
  ex->Add(brimlet::CmdLine("apt-cache", {"--quiet=0", "--no-all-versions", "show", "bench-provider"}),
          "Package: bench-provider\nVersion: 1.0-1\n");
  return ex;
}

void registerCase(const std::string& name, std::function<const std::string&()> data) {
  benchmark::RegisterBenchmark(("GetAptPackages/" + name).c_str(), [data](benchmark::State& state) {
    const std::string& out = data();
    auto ex = executorFor(out);
    size_t items = 0;
    for (auto _ : state) {
      auto result = brimlet::ListAptPackages(*ex, kNames);
      items = result ? result->packages.Items.size() : 0;
      benchmark::DoNotOptimize(result);
    }
    state.counters["packages"] = static_cast<double>(items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  });
  RegisterBaselines("apt-" + name, data);
}

}  // namespace

void RegisterAptBenchmarks(const Sizes& sizes) {
  for (size_t bytes : {sizes.small, sizes.large}) {
    const std::string label = SizeLabel(bytes);
    registerCase("records/" + label, [=]() -> const std::string& {
      return Corpus("apt-records/" + label, [=] { return AptShowOutput(bytes); });
    });
  }
  for (size_t bytes : {sizes.small, sizes.large}) {
    const std::string label = SizeLabel(bytes);
    registerCase("oneparagraph/" + label, [=]() -> const std::string& {
      return Corpus("apt-oneparagraph/" + label, [=] { return AptOneParagraph(bytes); });
    });
  }
  // Problem lines in one paragraph, each checked against those already met.
  for (size_t lines : {size_t{1000}, size_t{10000}, size_t{100000}}) {
    const std::string label = std::to_string(lines) + "lines";
    registerCase("problems/" + label, [=]() -> const std::string& {
      return Corpus("apt-problems/" + label, [=] { return AptProblemParagraph(lines); });
    });
  }
}

}  // namespace bench
