// Reading one JSON string literal: every byte checked, and the text decoded
// (escapes resolved, malformed UTF-8 replaced by U+FFFD) or only checked.
#pragma once

#include <string>

namespace brimlet {

// Where reading a literal stopped short: at the end of the input, or at
// byte c, which is not allowed there (context says where, as in "invalid
// character 'c' in string literal").
struct LiteralFault {
  bool eof = false;
  unsigned char c = 0;
  const char* context = "";
};

// Reads the string literal whose opening quotation mark is at p (p < end),
// appending its text to dst unless dst is null. Returns the position past
// the closing quotation mark, or null with fault set.
const unsigned char* ReadStringLiteral(const unsigned char* p, const unsigned char* end, std::string* dst,
                                       LiteralFault& fault);

}  // namespace brimlet
