// The benchmark program: every group registered at run time, so the quick
// run (BRIMLET_BENCH_QUICK=1) can shrink the inputs.
#include <benchmark/benchmark.h>

#include "benches.h"

int main(int argc, char** argv) {
  const bench::Sizes sizes = bench::RunSizes();
  bench::RegisterAptBenchmarks(sizes);
  bench::RegisterRecordBenchmarks(sizes);
  bench::RegisterReplayBenchmarks(sizes);
  bench::RegisterStringsBenchmarks(sizes);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
