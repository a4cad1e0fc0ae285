// Reading a record's JSON text: a strict reader of any JSON text that fills
// the record's fields on the way.
#pragma once

#include <string_view>

#include "error.h"
#include "record.h"

namespace brimlet {

// Reads one record's JSON text, starting from an empty record. A syntax
// error or a value of the wrong kind is a failure whose message is the
// fault's description.
Expected<Execution> ParseExecution(std::string_view payload);

}  // namespace brimlet
