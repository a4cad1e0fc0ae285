/*
 * Builds a run's failure message from its exit status alone: with status 0, whatever was printed
 * is ignored.
 */
#include "record.h"

#include "format.h"

namespace brimlet {

std::optional<std::string> Execution::Error() const {
  if (ExitCode == 0) return std::nullopt;
  return Sprintf(
      "Error encountered running %s\nExited with status code %d; see combined std[out,err] "
      "below:\n%s",
      Cmd, ExitCode, CombinedOut);
}

}  // namespace brimlet
