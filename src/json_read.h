// Reading a record's JSON text: a strict reader of any JSON text that fills
// the record's fields on the way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record.h"

namespace brimlet {

// Reads one record's JSON text into out, starting from an empty record.
// Returns the fault description on a syntax error or a value of the wrong
// kind; never ends the process.
std::optional<std::string> ParseExecution(std::string_view payload, Execution& out);

// ParseExecution, ending the program with the deserialisation report on a fault.
ExecutionPtr DeserializeExecution(std::string_view payload);

}  // namespace brimlet
