// Writing a record's JSON text.
#pragma once

#include <string>
#include <string_view>

#include "record.h"

namespace brimlet {

// Appends s as a JSON string, quotes included: '"', '\\' and control bytes
// escaped, '<', '>', '&', U+2028 and U+2029 as \u escapes, and each byte
// that begins no well-formed UTF-8 sequence as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Appends the record's five-line JSON text: braces, one member a line.
void AppendExecutionJSON(std::string& out, const Execution& e);

}  // namespace brimlet
