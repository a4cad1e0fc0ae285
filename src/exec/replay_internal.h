// The replay reader's parts that only its tests and fuzzers call.
#pragma once

#include <string_view>

#include "replay.h"

namespace brimlet {

// Hands reader the next bytes, copied in, as the file's read would.
Expected<void> FeedReplayBytes(ReplayRecordReader& reader, std::string_view bytes);

}  // namespace brimlet
