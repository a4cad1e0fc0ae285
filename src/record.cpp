/*
 * Builds a record's command-line text and, for a non-zero exit code, the failure message that
 * quotes it.
 */
#include "record.h"

#include "format.h"

namespace brimlet {

std::string CmdLine(std::string_view name, const std::vector<std::string>& args) {
  size_t n = name.size() + 1;
  for (const auto& a : args) n += a.size() + 1;
  std::string out;
  out.reserve(n);
  out.append(name);
  // Added even without arguments; replay looks records up by this exact text, so changed spacing
  // would miss those already logged.
  out.push_back(' ');
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(args[i]);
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

}  // namespace brimlet
