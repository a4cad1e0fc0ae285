#include "text.h"

#include <algorithm>

#include "utf8.h"

namespace brimlet {

namespace {

bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the multi-byte white-space character that s begins with, or 0:
// a lone 0x85 or 0xA0 decodes to nothing and is no space.
size_t wideSpaceAtStart(std::string_view s) {
  char32_t r = 0;
  const size_t n = utf8::Decode(s, r);
  // One test for all, not a branch each: the spaces come in any order.
  const auto is = [r](char32_t c) { return static_cast<unsigned>(r == c); };
  const bool space = (is(0x85) | is(0xA0) | is(0x1680) | static_cast<unsigned>(r - 0x2000 <= 0x0A) | is(0x2028) |
                      is(0x2029) | is(0x202F) | is(0x205F) | is(0x3000)) != 0;
  return n >= 2 && space ? n : 0;
}

// Length of the multi-byte white-space character that s ends with, or 0.
// Spaces have two or three bytes: a lead byte before the last byte begins
// a two-byte one, a continuation byte there can only be inside a three-byte
// one, so one decoding tells.
size_t wideSpaceAtEnd(std::string_view s) {
  if (s.size() < 2) return 0;
  const size_t len = (static_cast<unsigned char>(s[s.size() - 2]) & 0xC0) == 0xC0 ? 2 : 3;
  return s.size() >= len && wideSpaceAtStart(s.substr(s.size() - len)) == len ? len : 0;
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

size_t SplitFields(std::string_view line, std::string_view delimiter, std::span<std::string_view> out) {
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
