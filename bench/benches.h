// Registration of each benchmark group; main.cpp calls them in this order.
#pragma once

#include <functional>
#include <string>

#include "corpus.h"

namespace bench {

// "Baseline/memchr/<label>" and "Baseline/memcpy/<label>" over the bytes
// that data() returns: a line count and a copy, the speed of memory itself.
void RegisterBaselines(const std::string& label, std::function<const std::string&()> data);

void RegisterAptBenchmarks(const Sizes& sizes);
void RegisterRecordBenchmarks(const Sizes& sizes);
void RegisterReplayBenchmarks(const Sizes& sizes);
void RegisterStringsBenchmarks(const Sizes& sizes);

}  // namespace bench
