// Speed: serves the record reader's budget (ParseExecution on escapes >= 800
// MB/s) and the replay load's (ReplayLoad >= 800 MB/s), bench/README.md.
// Measure a change before and after, A B A B: bench preset, then
// brimlet_bench --benchmark_filter='^(ParseExecution|ReplayLoad)/'.
#include "json_literal.h"

#include "json_literal_internal.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "format.h"
#include "textblocks.h"
#include "utf8.h"

namespace brimlet {

namespace {

using uchar = unsigned char;
using namespace textblocks;
using utf8::Select;
// The masks of the block path that the build uses.
using active::Equal16;
using active::ReadAttention16;

// Byte classes inside a string literal.
enum : uchar { kPlain = 0, kQuote, kBackslash, kControl, kHigh };
constexpr std::array<uchar, 256> MakeStringTable() {
  std::array<uchar, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}
constexpr std::array<uchar, 256> kStringClass = MakeStringTable();

// The value of each hexadecimal digit, in either case; 0xFF for other bytes.
constexpr std::array<uchar, 256> MakeHexTable() {
  std::array<uchar, 256> t{};
  t.fill(0xFF);
  for (uchar v = 0; v < 16; ++v) {
    const auto digit = static_cast<uchar>(kHexDigits[v]);
    t[digit] = v;
    if (digit >= 'a') t[digit - 'a' + 'A'] = v;
  }
  return t;
}
constexpr std::array<uchar, 256> kHexValue = MakeHexTable();

// kHexAt[i][c]: digit c at place i of four, shifted into place, so that four
// lookups or'ed give the value; at least 0x10000 when c is no digit.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeHexAtTable() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 256; ++c) {
      const uint32_t v = kHexValue[c];
      t[i][c] = v < 16 ? v << (12 - 4 * i) : 0x10000;
    }
  }
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 4> kHexAt = MakeHexAtTable();

// The byte that each simple escape stands for; 0x10000 after a backslash
// where no simple escape is ('u' included).
constexpr std::array<uint32_t, 256> MakeSimpleEscapeTable() {
  std::array<uint32_t, 256> t{};
  t.fill(0x10000);
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr std::array<uint32_t, 256> kSimpleEscape = MakeSimpleEscapeTable();

// The bytes from p to the closing quotation mark of a string literal (or to
// end): the decoded text's size unless it holds invalid bytes, so a long
// text is allocated once instead of being copied as it grows.
size_t RawStringLength(const uchar* p, const uchar* end) {
  for (const uchar* q = p; q < end;) {
    const auto* quote = static_cast<const uchar*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    if (quote == nullptr) break;
    size_t backslashes = 0;
    for (const uchar* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return static_cast<size_t>(quote - p);
    q = quote + 1;
  }
  return static_cast<size_t>(end - p);
}

// The steps below are parts of one loop and are inlined into it, so that
// the cursors p and o stay in registers.

// Sixteen bytes, where 32 can be read at p, are tested and copied at once,
// and the first escape or multi-byte character among them is decoded at
// once, without a byte loop. One character a round, with no inner loop
// whose exit would be mispredicted, and whether a 'u' follows the backslash
// comes from a mask made beside the first. False when the bytes from the
// new p are unusual (the end of the literal, errors, surrogates, invalid
// bytes) and left to the byte step.
[[gnu::always_inline]] inline bool decodeBlock(const uchar*& p, char*& o) {
  const uint32_t m = ReadAttention16(p);
  const uint32_t us = Equal16(p + 1, 'u');  // bit k: a 'u' follows byte k
  Copy16(o, p);
  if (m == 0) {
    p += 16;
    o += 16;
    return true;
  }
  const auto k = static_cast<size_t>(std::countr_zero(m));
  o += k;
  p += k;
  if (*p == '\\') {
    // Simple and \u escapes take one path, chosen by selects rather than
    // branches since they come in any order; the four bytes after a
    // simple escape are read but not used.
    const uint32_t hex = kHexAt[0][p[2]] | kHexAt[1][p[3]] | kHexAt[2][p[4]] | kHexAt[3][p[5]];
    const uint32_t u = (us >> k) & 1;
    const uint32_t r = Select(u != 0, hex, kSimpleEscape[p[1]]);
    if (r < 0x10000 && (r & 0xF800) != 0xD800) {
      o += utf8::PutBmp(o, r);
      p += 2 + (static_cast<size_t>(u) << 2);
      return true;
    }
  } else if (*p >= 0x80) {
    const size_t n = utf8::SeqLenAt(p);
    if (n != 0) {
      std::memcpy(o, p, 4);
      o += n;
      p += n;
      return true;
    }
  }
  return false;
}

enum class Step { kNext, kClosed, kFault };

[[gnu::always_inline]] inline Step Bad(LiteralFault& fault, uchar c, const char* context) {
  fault.c = c;
  fault.context = context;
  return Step::kFault;
}

[[gnu::always_inline]] inline Step Eof(LiteralFault& fault) {
  fault.eof = true;
  return Step::kFault;
}

// The code point of the surrogate escape r, whose four digits end at p: a
// high one joins a following escape of a low one (p then moves past it);
// anything else after it is read on its own, and r stands for U+FFFD.
[[gnu::always_inline]] inline uint32_t JoinSurrogate(uint32_t r, const uchar*& p, const uchar* end) {
  if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    uint32_t r2 = 0;
    bool ok = true;
    for (int i = 2; i < 6 && ok; ++i) {
      const uint32_t h = kHexValue[p[i]];
      ok = h < 16;
      r2 = (r2 << 4) | (ok ? h : 0);
    }
    if (ok && r2 >= 0xDC00 && r2 <= 0xDFFF) {
      p += 6;
      return 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
    }
  }
  return 0xFFFD;
}

// An escape, byte by byte; p is at its backslash.
[[gnu::always_inline]] inline Step EscapeStep(const uchar*& p, const uchar* end, char*& o, LiteralFault& fault) {
  ++p;
  if (p >= end) return Eof(fault);
  const uchar e = *p++;
  if (e != 'u') {
    if (kSimpleEscape[e] >= 0x10000) return Bad(fault, e, "in string escape code");
    *o++ = static_cast<char>(kSimpleEscape[e]);
    return Step::kNext;
  }
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return Eof(fault);
    const uint32_t h = kHexValue[*p];
    if (h >= 16) return Bad(fault, *p, "in \\u hexadecimal character escape");
    r = (r << 4) | h;
    ++p;
  }
  if (r >= 0xD800 && r <= 0xDFFF) r = JoinSurrogate(r, p, end);
  o += utf8::Put(o, r);
  return Step::kNext;
}

// One character, byte by byte: the last bytes, the end of the literal,
// errors, surrogates, invalid bytes.
[[gnu::always_inline]] inline Step ByteStep(const uchar*& p, const uchar* end, char*& o, LiteralFault& fault) {
  if (p >= end) return Eof(fault);
  const uchar c = *p;
  switch (kStringClass[c]) {
    case kPlain:
      *o++ = static_cast<char>(c);
      ++p;
      return Step::kNext;
    case kHigh:
      if (const size_t n = utf8::SeqLen(p, static_cast<size_t>(end - p)); n != 0) {
        std::memcpy(o, p, n);
        o += n;
        p += n;
      } else {
        std::memcpy(o, utf8::kReplacement, 3);
        o += 3;
        ++p;
      }
      return Step::kNext;
    case kQuote:
      ++p;
      return Step::kClosed;
    case kControl:
      return Bad(fault, c, "in string literal");
    default:
      return EscapeStep(p, end, o, fault);
  }
}

template <bool kDecode>
const uchar* ReadLiteral(const uchar* p, const uchar* end, std::string* dst, LiteralFault& fault) {
  ++p;  // past the opening quotation mark
  // Without dst the bytes go to a scratch buffer, rewritten at every step.
  std::array<char, 2 * kStep> scratch{};
  Out out{};
  if constexpr (kDecode) {
    dst->reserve(dst->size() + RawStringLength(p, end) + 2 * kStep);
    out = OutTo(*dst);
  }
  for (;;) {
    if constexpr (kDecode) {
      Room(out);
    } else {
      out.o = scratch.data();
    }
    if (end - p >= 32 && decodeBlock(p, out.o)) continue;
    switch (ByteStep(p, end, out.o, fault)) {
      case Step::kNext:
        continue;
      case Step::kClosed:
        if constexpr (kDecode) Finish(out);
        return p;
      case Step::kFault:
        return nullptr;
    }
  }
}

}  // namespace

const unsigned char* CheckLiteralExactly(const unsigned char* open, const unsigned char* end, LiteralFault& fault) {
  return ReadLiteral<false>(open, end, nullptr, fault);
}

const unsigned char* ReadStringLiteral(const unsigned char* p, const unsigned char* end, std::string* dst,
                                       LiteralFault& fault) {
  return dst != nullptr ? ReadLiteral<true>(p, end, dst, fault) : CheckLiteral(p, end, fault);
}

}  // namespace brimlet
