#include "record.h"

#include <algorithm>

#include "format.h"
#include "json_write.h"

namespace brimlet {

std::string CmdLine(std::string_view name, const std::vector<std::string>& arg) {
  size_t n = name.size() + 1;
  for (const auto& a : arg) n += a.size() + 1;
  std::string out;
  out.reserve(n);
  out.append(name);
  out.push_back(' ');
  for (size_t i = 0; i < arg.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(arg[i]);
  }
  return out;
}

std::optional<std::string> Execution::Error() const {
  if (ExitCode == 0) return std::nullopt;
  return Sprintf(
      "Error encountered running %s\nExited with status code %d; see combined std[out,err] "
      "below:\n%s",
      Cmd, ExitCode, CombinedOut);
}

std::string Execution::Serialize() const {
  std::string out;
  AppendExecutionJSON(out, *this);
  return out;
}

// Built in one buffer: the output of a run may be hundreds of MB.
std::string DebugRecord(const Execution& e) {
  std::string out(kStartMarker);
  out.push_back('\n');
  AppendExecutionJSON(out, e);
  out.push_back('\n');
  out.append(kEndMarker);
  return out;
}

int WriteDebugRecord(const Execution& e, const PieceSink& sink, size_t piece_size) {
  // No bigger a buffer than the record can need, so a small record costs little.
  const size_t bound = kStartMarker.size() + ExecutionJSONBound(e) + kEndMarker.size() + 2;
  PieceWriter out(sink, std::min(piece_size, bound + PieceWriter::kMinCapacity));
  out.Append(kStartMarker);
  out.Append("\n");
  out.AppendExecutionJSON(e);
  out.Append("\n");
  out.Append(kEndMarker);
  return out.Finish();
}

}  // namespace brimlet
