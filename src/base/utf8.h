// UTF-8, read and written: the one decoder behind the JSON codec, the
// message quoting and the trimming. Well-formed means the shortest encoding
// of a code point up to U+10FFFF that is not a surrogate.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brimlet::utf8 {

// Per lead byte: the length of the sequence it begins (0 for none, 1 for
// ASCII) and the range of its second byte, which excludes overlongs and
// surrogates. An ASCII byte allows any second byte, a byte that begins
// nothing none.
struct Lead {
  unsigned char len, lo, hi;
};
constexpr std::array<Lead, 256> MakeLeadTable() {
  std::array<Lead, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = {1, 0x00, 0xFF};
  for (int c = 0x80; c < 0x100; ++c) t[c] = {0, 1, 0};
  for (int c = 0xC2; c <= 0xDF; ++c) t[c] = {2, 0x80, 0xBF};
  for (int c = 0xE0; c <= 0xEF; ++c) t[c] = {3, 0x80, 0xBF};
  for (int c = 0xF0; c <= 0xF4; ++c) t[c] = {4, 0x80, 0xBF};
  t[0xE0].lo = 0xA0;  // no overlongs
  t[0xED].hi = 0x9F;  // no surrogates
  t[0xF0].lo = 0x90;  // no overlongs
  t[0xF4].hi = 0x8F;  // nothing past U+10FFFF
  return t;
}
inline constexpr std::array<Lead, 256> kLead = MakeLeadTable();

// The length of the well-formed sequence at p, or 0 when none begins there,
// where four bytes can be read at p. From the table and without branches,
// since characters of each length come in any order.
inline size_t SeqLenAt(const unsigned char* p) {
  const Lead l = kLead[p[0]];
  const uint32_t bad = static_cast<uint32_t>(p[1] < l.lo) | static_cast<uint32_t>(p[1] > l.hi) |
                       (static_cast<uint32_t>(l.len >= 3) & static_cast<uint32_t>((p[2] & 0xC0) != 0x80)) |
                       (static_cast<uint32_t>(l.len >= 4) & static_cast<uint32_t>((p[3] & 0xC0) != 0x80));
  return l.len & (bad - 1);
}

// The first four of the avail bytes at p (at least one), padded with zeros,
// which continue no sequence.
inline std::array<unsigned char, 4> Head(const unsigned char* p, size_t avail) {
  if (avail >= 4) return {p[0], p[1], p[2], p[3]};
  return {p[0], avail > 1 ? p[1] : uint8_t{0}, avail > 2 ? p[2] : uint8_t{0}, 0};
}

// SeqLenAt for the avail bytes at p (at least one).
inline size_t SeqLen(const unsigned char* p, size_t avail) {
  if (avail >= 4) return SeqLenAt(p);
  return SeqLenAt(Head(p, avail).data());
}

// The code point of the sequence at s[0] into r and its length, or 0 when
// no well-formed sequence begins there (or s is empty). The bits of all
// four bytes are gathered and the unused ones shifted out, without a loop
// whose length would be mispredicted.
inline size_t Decode(std::string_view s, char32_t& r) {
  if (s.empty()) return 0;
  const std::array<unsigned char, 4> b = Head(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  const size_t n = SeqLenAt(b.data());
  if (n == 0) return 0;
  // The payload bits of the lead byte, by sequence length.
  static constexpr unsigned char kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  const uint32_t all = (static_cast<uint32_t>(b[0] & kLeadBits[n]) << 18) | (uint32_t{b[1] & 0x3Fu} << 12) |
                       (uint32_t{b[2] & 0x3Fu} << 6) | (b[3] & 0x3Fu);
  r = all >> (6 * (4 - n));
  return n;
}

// a when c holds, else b, by masks: compilers turn a plain ?: of this kind
// into a branch, which is mispredicted when the cases come in any order.
inline uint32_t Select(bool c, uint32_t a, uint32_t b) {
  const uint32_t m = 0U - static_cast<uint32_t>(c);
  return (a & m) | (b & ~m);
}

// Writes the UTF-8 of r (below U+10000) at o, without branches on its
// length, which is returned; four bytes are written.
inline size_t PutBmp(char* o, uint32_t r) {
  const uint32_t two = 0x80C0 | (r >> 6) | ((r & 0x3F) << 8);
  const uint32_t three = 0x8080E0 | (r >> 12) | ((r << 2) & 0x3F00) | ((r & 0x3F) << 16);
  uint32_t v = Select(r < 0x80, r, Select(r < 0x800, two, three));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(o, &v, 4);
  return 1 + static_cast<size_t>(r >= 0x80) + static_cast<size_t>(r >= 0x800);
}

// Writes the UTF-8 of any code point up to U+10FFFF at o; returns its length.
inline size_t Put(char* o, uint32_t r) {
  if (r < 0x10000) return PutBmp(o, r);
  o[0] = static_cast<char>(0xF0 | (r >> 18));
  o[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace brimlet::utf8
