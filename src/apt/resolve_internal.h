// The resolver's own steps, for its tests and fuzz target.
#pragma once

#include <string>
#include <string_view>

namespace brimlet {

// Whether line begins with "E: ", "N: " or "W: ".
bool IsErrLine(std::string_view line);

// Quotes a text for the shell: unchanged when made of safe characters only,
// otherwise in single quotation marks.
std::string ShellQuote(std::string_view s);

}  // namespace brimlet
