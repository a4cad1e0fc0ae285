#include "text.h"

namespace brimlet {

namespace {

bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the multi-byte white-space character that s begins with, or 0.
// Each white-space character has exactly one UTF-8 form, and its lead byte
// can never be a continuation byte, so matching these byte patterns is the
// same as decoding: a lone 0x85 or 0xA0 matches nothing.
size_t wideSpaceAtStart(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  switch (b(0)) {
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
        const unsigned char c = b(2);
        return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the multi-byte white-space character that s ends with, or 0.
size_t wideSpaceAtEnd(std::string_view s) {
  if (s.size() >= 2 && wideSpaceAtStart(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && wideSpaceAtStart(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    // Only a byte of 0x80 or above can begin a multi-byte space.
    const size_t n = isASCIISpace(c) ? 1 : c < 0x80 ? 0 : wideSpaceAtStart(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    const size_t n = isASCIISpace(c) ? 1 : c < 0x80 ? 0 : wideSpaceAtEnd(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

size_t SplitFields(std::string_view line, std::string_view delimiter,
                   std::span<std::string_view> out) {
  if (out.empty()) return 0;
  size_t count = 0;
  size_t pos = 0;
  while (count + 1 < out.size() && !delimiter.empty()) {
    const size_t at = line.find(delimiter, pos);
    if (at == std::string_view::npos) break;
    out[count++] = Trim(line.substr(pos, at - pos));
    pos = at + delimiter.size();
  }
  out[count++] = Trim(line.substr(pos));
  return count;
}

}  // namespace brimlet
