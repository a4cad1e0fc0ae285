#include "json_write.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "format.h"
#include "textblocks.h"
#include "utf8.h"

namespace brimlet {

namespace {

using uchar = unsigned char;
using namespace textblocks;
// The mask of the block path that the build uses.
using active::WriteAttention16;

// Bytes written as themselves: 0x20..0x7F except '"', '\\', '<', '>', '&'.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7F; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

constexpr char kHex[] = "0123456789abcdef";

// How each ASCII byte is written: itself, a two-byte escape, or \u00XX.
struct Escape {
  std::array<char, 8> text;
  uchar len;
};
constexpr std::array<Escape, 128> MakeEscapeTable() {
  std::array<Escape, 128> t{};
  for (size_t c = 0; c < t.size(); ++c) {
    if (kSafe[c]) {
      t[c] = {{static_cast<char>(c)}, 1};
    } else {
      t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    }
  }
  constexpr std::pair<char, char> kShort[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                              {'\n', 'n'}, {'\f', 'f'},   {'\r', 'r'}};
  for (const auto& [c, letter] : kShort) t[static_cast<uchar>(c)] = {{'\\', letter}, 2};
  return t;
}
constexpr std::array<Escape, 128> kEscape = MakeEscapeTable();

// U+2028 and U+2029, which are escaped although well-formed.
inline bool IsLineSeparator(const uchar* p, size_t n) {
  return n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Writes the ASCII byte c as itself or its escape.
[[gnu::always_inline]] inline void PutAscii(char*& o, uchar c) {
  const Escape& e = kEscape[c];
  std::memcpy(o, e.text.data(), e.text.size());
  o += e.len;
}

// Sixteen bytes at p, where 32 can be read, are tested and copied at once;
// the bytes needing attention among them are dealt with from the mask,
// without a byte loop or a call. Returns the bytes done, whole characters;
// sets unusual when it stops early at an invalid byte or a line separator,
// which are left to CharStep.
[[gnu::always_inline]] inline size_t BlockStep(char*& o, const uchar* p, bool& unusual) {
  uint32_t m = WriteAttention16(p);
  if (m == 0) {
    Copy16(o, p);
    o += 16;
    return 16;
  }
  size_t i = 0;  // bytes of the block done
  do {
    const auto k = static_cast<size_t>(std::countr_zero(m));
    Copy16(o, p + i);
    o += k - i;
    if (p[k] < 0x80) {
      PutAscii(o, p[k]);
      i = k + 1;
    } else {
      const size_t n = utf8::SeqLenAt(p + k);
      if (n == 0 || IsLineSeparator(p + k, n)) {
        unusual = true;
        return k;
      }
      std::memcpy(o, p + k, 4);
      o += n;
      i = k + n;
    }
    m &= ~0U << i;
  } while (m != 0);
  if (i < 16) {
    Copy16(o, p + i);
    o += 16 - i;
    i = 16;
  }
  return i;
}

// One character: the last bytes, a line separator, an invalid byte.
// Returns the bytes done.
[[gnu::always_inline]] inline size_t CharStep(char*& o, const uchar* p, const uchar* end) {
  if (*p < 0x80) {
    PutAscii(o, *p);
    return 1;
  }
  const size_t n = utf8::SeqLen(p, static_cast<size_t>(end - p));
  if (n == 0) {
    std::memcpy(o, "\\ufffd", 6);
    o += 6;
    return 1;
  }
  if (IsLineSeparator(p, n)) {
    std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    o += 6;
    return 3;
  }
  std::memcpy(o, p, n);
  o += n;
  return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Room for a few escapes, so text like apt's, with a line feed every few
  // dozen bytes, never copies the whole output to grow.
  out.reserve(out.size() + s.size() + s.size() / 8 + 2 + 2 * kStep);
  Out w = OutTo(out);
  Room(w);
  *w.o++ = '"';
  const uchar* p = reinterpret_cast<const uchar*>(s.data());
  const uchar* const end = p + s.size();
  for (;;) {
    Room(w);
    if (end - p >= 32) {
      bool unusual = false;
      p += BlockStep(w.o, p, unusual);
      if (!unusual) continue;
    } else if (p == end) {
      break;
    }
    p += CharStep(w.o, p, end);
  }
  *w.o++ = '"';
  Finish(w);
}

void AppendExecutionJSON(std::string& out, const Execution& e) {
  // Room for the texts with some escapes, and for what the caller adds.
  out.reserve(out.size() + e.Cmd.size() + e.Cmd.size() / 8 + e.CombinedOut.size() +
              e.CombinedOut.size() / 8 + 4 * kStep + 128);
  out.append("{\n \"Cmd\": ");
  AppendJSONString(out, e.Cmd);
  out.append(",\n \"CombinedOut\": ");
  AppendJSONString(out, e.CombinedOut);
  out.append(",\n \"ExitCode\": ");
  AppendInt(out, e.ExitCode);
  out.append("\n}");
}

}  // namespace brimlet
