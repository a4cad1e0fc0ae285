#include "warning.h"

#include <unistd.h>

#include <string>

#include "log.h"

namespace brimlet {

void Warn(std::string_view text) {
  // A standard error that cannot be written loses the warning, not the run.
  (void)WriteFully(STDERR_FILENO, {kWarningPrefix, text, "\n"});
  if (!DebugEnabled()) return;
  std::string entry(kWarningPrefix);
  entry += text;
  WriteEntry(entry);
}

}  // namespace brimlet
