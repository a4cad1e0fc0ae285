// The block paths of the JSON writer and reader: sixteen-byte tests of
// which bytes of a block need attention, with bit i of each mask standing
// for byte p[i], exactly, and the output cursor both write through.
// SSE2 where the target has it (every x86-64) unless BRIMLET_PORTABLE_TEXT
// is defined; the eight-byte word version is always built, so that both can
// be held against each other in one program.
//
// Speed: every mask here is on the hot path of the writer's and the reader's
// budgets (bench/README.md); measure a change with brimlet_bench
// --benchmark_filter='^(Serialize|ParseExecution|ReplayLoad)' before and
// after, A B A B, in the default and the portable build.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__) && !defined(BRIMLET_PORTABLE_TEXT)
#define BRIMLET_TEXT_SSE2 1
#include <emmintrin.h>
#endif

namespace brimlet::textblocks {

// Eight-byte words, for any target.
namespace words {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t Load8Le(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
  return w;
}
// The high bit of each zero byte; no carry crosses a byte, so it is exact.
inline uint64_t ZeroBytes(uint64_t x) { return ~(((x & ~kHighs) + ~kHighs) | x) & kHighs; }
inline uint64_t EqBytes(uint64_t w, unsigned char b) { return ZeroBytes(w ^ (kOnes * b)); }
inline uint64_t CtlOrHighBytes(uint64_t w) { return (w | ~((w & ~kHighs) + kOnes * 0x60)) & kHighs; }
// One bit per byte from the high bits of a word.
inline uint32_t Bits8(uint64_t highs) { return static_cast<uint32_t>(((highs >> 7) * 0x0102040810204080ULL) >> 56); }
inline uint32_t ReadAttention8(uint64_t w) { return Bits8(CtlOrHighBytes(w) | EqBytes(w, '"') | EqBytes(w, '\\')); }
inline uint32_t WriteAttention8(uint64_t w) {
  return Bits8(CtlOrHighBytes(w) | EqBytes(w, '\\') | EqBytes(w | (kOnes * 0x04), '&') |
               EqBytes(w | (kOnes * 0x02), '>') | EqBytes(w, 'J'));
}

// Bytes below 0x20, from 0x80, '"' and '\\'.
inline uint32_t ReadAttention16(const unsigned char* p) {
  return ReadAttention8(Load8Le(p)) | (ReadAttention8(Load8Le(p + 8)) << 8);
}
// Bytes below 0x20, from 0x80, '"', '\\', '<', '>', '&', and 'J', which a
// marker holds (marker.h). Setting bit 2 maps only '"' and '&' to '&',
// setting bit 1 only '<' and '>' to '>'.
inline uint32_t WriteAttention16(const unsigned char* p) {
  return WriteAttention8(Load8Le(p)) | (WriteAttention8(Load8Le(p + 8)) << 8);
}
// Bytes equal to b.
inline uint32_t Equal16(const unsigned char* p, char b) {
  const auto c = static_cast<unsigned char>(b);
  return Bits8(EqBytes(Load8Le(p), c)) | (Bits8(EqBytes(Load8Le(p + 8), c)) << 8);
}

}  // namespace words

#if defined(BRIMLET_TEXT_SSE2)
// One SSE2 register a block; the same masks as words.
namespace sse2 {

inline __m128i Load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline uint32_t Bits16(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
// Signed, so bytes from 0x80 count as below 0x20 too.
inline __m128i CtlOrHigh16(__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)); }
inline __m128i Eq16(__m128i v, char b) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(b)); }
inline __m128i Or16(__m128i a, __m128i b) { return _mm_or_si128(a, b); }

inline uint32_t ReadAttention16(const unsigned char* p) {
  const __m128i v = Load16(p);
  return Bits16(Or16(CtlOrHigh16(v), Or16(Eq16(v, '"'), Eq16(v, '\\'))));
}
inline uint32_t WriteAttention16(const unsigned char* p) {
  const __m128i v = Load16(p);
  const __m128i amp = Eq16(_mm_or_si128(v, _mm_set1_epi8(0x04)), '&');
  const __m128i gt = Eq16(_mm_or_si128(v, _mm_set1_epi8(0x02)), '>');
  return Bits16(Or16(Or16(Or16(CtlOrHigh16(v), Eq16(v, '\\')), Or16(amp, gt)), Eq16(v, 'J')));
}
inline uint32_t Equal16(const unsigned char* p, char b) { return Bits16(Eq16(Load16(p), b)); }

}  // namespace sse2
namespace active = sse2;
#else
namespace active = words;
#endif

inline void Copy16(char* o, const unsigned char* p) { std::memcpy(o, p, 16); }

// Output through a raw pointer into a string. The string's size runs ahead
// of the bytes written by up to a chunk, which resize() zeroes while it is
// small enough to stay in cache, so the bytes then written hit the cache and
// no push_back or append is paid per piece. A fast step may write up to
// kStep bytes at o (some of them past its result) before Room is asked again.

constexpr size_t kStep = 128;
constexpr size_t kChunk = size_t{64} << 10;

struct Out {
  std::string* s;
  char* o;    // the next byte to write
  char* end;  // s->data() + s->size()
};

inline Out OutTo(std::string& s) {
  char* const p = s.data() + s.size();
  return {&s, p, p};
}

// Makes room for one step at o. Within the reserved capacity the string
// grows a chunk at a time; past it, as resize() grows it.
inline void Room(Out& out) {
  if (static_cast<size_t>(out.end - out.o) >= kStep) return;
  const size_t pos = static_cast<size_t>(out.o - out.s->data());
  const size_t cap = out.s->capacity();
  out.s->resize(cap >= pos + 2 * kStep ? std::min(pos + kChunk, cap) : pos + kChunk);
  out.o = out.s->data() + pos;
  out.end = out.s->data() + out.s->size();
}

// Cuts the string to the bytes written.
inline void Finish(Out& out) { out.s->resize(static_cast<size_t>(out.o - out.s->data())); }

}  // namespace brimlet::textblocks
