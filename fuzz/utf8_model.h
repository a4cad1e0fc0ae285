// A plain, deliberately slow reading of UTF-8 and of the Unicode White_Space
// set, written apart from the program's own code so that the fuzz targets
// can compare the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzmodel {

struct Char {
  int64_t cp;  // -1: the byte begins no well-formed sequence
  size_t len;
};

// Decodes the character at s[i] by computing its code point and rejecting
// overlong forms, surrogates and values past U+10FFFF.
inline Char DecodeAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  uint32_t cp;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

inline bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Char ch = DecodeAt(s, i);
    if (ch.cp < 0) return false;
    i += ch.len;
  }
  return true;
}

// s with every byte that begins no well-formed sequence replaced by U+FFFD.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const Char ch = DecodeAt(s, i);
    if (ch.cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

inline bool IsWhiteSpace(int64_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whether s begins with a white-space character.
inline bool StartsWithSpace(std::string_view s) { return !s.empty() && IsWhiteSpace(DecodeAt(s, 0).cp); }

// Whether s ends with a white-space character: the last one to four bytes
// form one well-formed white-space character.
inline bool EndsWithSpace(std::string_view s) {
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const Char ch = DecodeAt(s, s.size() - len);
    if (ch.cp >= 0 && ch.len == len && IsWhiteSpace(ch.cp)) return true;
  }
  return false;
}

// Whether s is made only of white-space characters (the empty text is).
inline bool AllSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Char ch = DecodeAt(s, i);
    if (!IsWhiteSpace(ch.cp)) return false;
    i += ch.len;
  }
  return true;
}

}  // namespace fuzzmodel
