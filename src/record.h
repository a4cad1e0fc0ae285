// The record of one external command and its JSON text.
#pragma once

#include <cstdint>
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

}  // namespace brimlet
