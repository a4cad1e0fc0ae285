// The record reader's vocabulary, shared by its files: the record's fields as
// its keys name them, and the characters its fault descriptions show.
#pragma once

#include <string>
#include <string_view>

namespace brimlet {

enum class Field { kNone, kCmd, kCombinedOut, kExitCode };

// The field a member's key names: an exact match first, then one without
// regard to ASCII letter case; kNone for any other key.
Field MatchKey(std::string_view key);

// The field's name as a key spells it ("" for kNone).
const char* FieldName(Field f);

// The character of a syntax error between apostrophes, as a fault
// description shows it: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c);

}  // namespace brimlet
