// Warnings: a run that succeeds may still have something to tell the user.
// They never change the line or the status.
#pragma once

#include <string_view>

namespace brimlet {

// Every warning line begins with this, so that a script can tell it from a
// report.
inline constexpr std::string_view kWarningPrefix = "brimlet: warning: ";

// Writes kWarningPrefix, text and a newline to standard error and, with
// debug on, the same line as an entry of the log.
void Warn(std::string_view text);

}  // namespace brimlet
