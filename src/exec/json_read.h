// Reading a record's JSON text: a strict reader of any JSON text that fills
// the record's fields on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "record.h"

namespace brimlet {

// Reads one record's JSON text, starting from an empty record. A syntax
// error or a value of the wrong kind is a failure whose message is the
// fault's description.
Expected<Execution> ParseExecution(std::string_view payload);

// A record read with its output left as it stands in the JSON text: Cmd and
// ExitCode as ParseExecution reads them, and the string literal (quotation
// marks included) that ParseExecution would decode into CombinedOut, empty
// when no member sets it. The literal is a view into the payload.
struct LazyExecution {
  std::string Cmd;
  std::string_view CombinedOutLiteral;
  int64_t ExitCode = 0;
};

// Reads and checks the whole text as ParseExecution does, with the same
// verdict and fault, but decodes no CombinedOut literal.
Expected<LazyExecution> ParseExecutionLazily(std::string_view payload);

// The text of a string literal such as ParseExecutionLazily gives ("" for an
// empty view): the text ParseExecution would have read from it. A literal
// that is not one fails with the fault's description.
Expected<std::string> DecodeStringLiteral(std::string_view literal);

}  // namespace brimlet
