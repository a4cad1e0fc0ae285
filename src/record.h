// The record of one external command and its JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

struct Execution {
  std::string Cmd;          // program name, " ", arguments joined by " "
  std::string CombinedOut;  // standard output and error, in the order written
  int64_t ExitCode = 0;

  // None when ExitCode is 0, otherwise the failure message.
  std::optional<std::string> Error() const;
  // The five-line JSON text of the record (json_write.h).
  std::string Serialize() const;

  bool operator==(const Execution&) const = default;
};

// Records are built once and handed out shared, read-only.
using ExecutionPtr = std::shared_ptr<const Execution>;

// The command-line text: name, one blank, the arguments joined by blanks.
std::string CmdLine(std::string_view name, const std::vector<std::string>& arg);

// The lines around a record's JSON text in the debug log, where the replay
// reader looks for them.
inline constexpr std::string_view kStartMarker = "EXECUTION-OBJ-START";
inline constexpr std::string_view kEndMarker = "EXECUTION-OBJ-END";

// kStartMarker, "\n", Serialize(), "\n", kEndMarker.
std::string DebugRecord(const Execution& e);

// Where text made in pieces goes: each piece in order, last set on the final
// one; returns 0, or an error number that stops the text there.
using PieceSink = std::function<int(std::string_view piece, bool last)>;

// The size of the pieces a debug record is written in: large enough that
// writing them costs little beside encoding them, small enough to stay in
// the processor's cache.
inline constexpr size_t kRecordPieceSize = size_t{256} << 10;

// DebugRecord(e), handed to sink in pieces of at most piece_size bytes as it
// is encoded, so that the record of a huge output is never held whole; a
// record that fits is one piece. Returns 0 or the sink's error.
int WriteDebugRecord(const Execution& e, const PieceSink& sink, size_t piece_size = kRecordPieceSize);

}  // namespace brimlet
