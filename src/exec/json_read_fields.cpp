// The record reader's vocabulary (json_read_internal.h): fields by key, and
// the characters of its fault descriptions.
#include <string>
#include <string_view>
#include <utility>

#include "format.h"
#include "json_read_internal.h"

namespace brimlet {

using uchar = unsigned char;

// The character of a syntax error between apostrophes.
std::string QuoteChar(uchar c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c == '\\') return "'\\\\'";
  static constexpr std::string_view kControls = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
  std::string s = "'";
  if (c >= 0x20 && c < 0x7F) {
    s.push_back(static_cast<char>(c));
  } else if (const size_t at = kControls.find(static_cast<char>(c)); at != std::string_view::npos) {
    s.push_back('\\');
    s.push_back(kLetters[at]);
  } else {
    s += "\\x";
    s.push_back(kHexDigits[c >> 4]);
    s.push_back(kHexDigits[c & 0xF]);
  }
  s.push_back('\'');
  return s;
}

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    uchar x = static_cast<uchar>(a[i]), y = static_cast<uchar>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uchar>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uchar>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Exact match first, then a match without regard to letter case. For these
// three names simple Unicode case folding adds nothing to ASCII folding: the
// only non-ASCII characters folding to ASCII letters are U+212A (k) and
// U+017F (s), and no name holds a k or an s.
Field MatchKey(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"Cmd", Field::kCmd}, {"CombinedOut", Field::kCombinedOut}, {"ExitCode", Field::kExitCode}};
  for (const auto& [name, f] : kFields)
    if (key == name) return f;
  for (const auto& [name, f] : kFields)
    if (equalFoldAscii(key, name)) return f;
  return Field::kNone;
}

const char* FieldName(Field f) {
  switch (f) {
    case Field::kCmd:
      return "Cmd";
    case Field::kCombinedOut:
      return "CombinedOut";
    case Field::kExitCode:
      return "ExitCode";
    default:
      return "";
  }
}

}  // namespace brimlet
