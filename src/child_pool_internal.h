// What the pool's tests may see beyond its public header.
#pragma once

#include <cstddef>

namespace brimlet {

// The most children that the pools have run at once since the last call.
size_t TakePeakRunning();

}  // namespace brimlet
