// A record's JSON text and the debug record that frames it in the log.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "marker.h"
#include "record.h"

namespace brimlet {

// Where text made in pieces goes: each piece in order, last set on the final
// one; returns 0, or an error number that stops the text there.
using PieceSink = std::function<int(std::string_view piece, bool last)>;

// The size of the pieces a debug record is written in: large enough that
// writing them costs little beside encoding them, small enough to stay in
// the processor's cache.
inline constexpr size_t kRecordPieceSize = size_t{256} << 10;

// The debug record of e: kStartMarker, a line feed, the record's five-line
// JSON text, a line feed and kEndMarker. It is handed to sink in pieces of at
// most piece_size bytes as it is encoded, so that the record of a huge output
// is never held whole; a record that fits is one piece. Returns 0 or the
// sink's error.
int WriteDebugRecord(const Execution& e, const PieceSink& sink, size_t piece_size = kRecordPieceSize);

}  // namespace brimlet
