// Speed: serves the replay load's budget (ReplayLoad >= 800 MB/s,
// bench/README.md), where every recorded output is checked but not decoded.
// Measure a change before and after, A B A B: bench preset, then
// brimlet_bench --benchmark_filter='^ReplayLoad'.
//
// Checking a string literal without decoding it: the vector paths (eight-byte
// words, SSE2, AVX2) beside the byte-exact reading of json_literal.cpp, which
// they fall back to for any doubt.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "json_literal.h"
#include "json_literal_internal.h"
#include "textblocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace brimlet {

namespace {

using uchar = unsigned char;
using namespace textblocks;

// Checking a literal without decoding it, 64 bytes a round: masks of the
// bytes that matter, the escaped bytes found from the runs of backslashes
// (odd runs escape the byte after them), and every escape code and \u digit
// tested at once. It only ever says "well-formed, closed here"; any fault or
// an end before the closing quotation mark goes to the byte-exact reading,
// which then names the fault.

// Bit i of each mask stands for byte i of a 64-byte block.
struct Classes {
  uint64_t quote = 0, backslash = 0, control = 0, hex = 0, code = 0, u = 0;
};

// Eight bytes at a time, for any target.
[[gnu::always_inline]] inline void ClassifyWords16(const uchar* p, Classes& k, int shift) {
  for (size_t half = 0; half < 2; ++half) {
    const uint64_t w = words::Load8Le(p + 8 * half);
    auto eq = [w](char c) { return words::EqBytes(w, static_cast<uchar>(c)); };
    // High bit of each byte of x in [lo, hi]; only ASCII bytes qualify.
    auto within = [](uint64_t x, uchar lo, uchar hi) {
      const uint64_t low7 = x & ~words::kHighs;
      const uint64_t atLeast = low7 + words::kOnes * static_cast<uint64_t>(0x80 - lo);
      const uint64_t above = low7 + words::kOnes * static_cast<uint64_t>(0x7F - hi);
      return atLeast & ~above & ~x & words::kHighs;
    };
    const uint64_t quote = eq('"'), backslash = eq('\\'), u = eq('u');
    const uint64_t control = words::CtlOrHighBytes(w) & ~w & words::kHighs;
    const uint64_t hex = within(w, '0', '9') | within(w | (words::kOnes * 0x20), 'a', 'f');
    const uint64_t code = quote | backslash | u | eq('/') | eq('b') | eq('f') | eq('n') | eq('r') | eq('t');
    const int at = shift + 8 * static_cast<int>(half);
    k.quote |= uint64_t{words::Bits8(quote)} << at;
    k.backslash |= uint64_t{words::Bits8(backslash)} << at;
    k.control |= uint64_t{words::Bits8(control)} << at;
    k.hex |= uint64_t{words::Bits8(hex)} << at;
    k.code |= uint64_t{words::Bits8(code)} << at;
    k.u |= uint64_t{words::Bits8(u)} << at;
  }
}

[[gnu::always_inline]] inline Classes ClassifyWords(const uchar* p) {
  Classes k;
  for (size_t i = 0; i < 4; ++i) ClassifyWords16(p + 16 * i, k, 16 * static_cast<int>(i));
  return k;
}

#if defined(__x86_64__) || defined(__i386__)
// SSE2, sixteen bytes a register.
[[gnu::always_inline]] inline void ClassifySse2_16(const uchar* p, Classes& k, int shift) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto eq = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Unsigned a <= b as min(a, b) == a.
  auto atMost = [](__m128i a, char b) { return _mm_cmpeq_epi8(_mm_min_epu8(a, _mm_set1_epi8(b)), a); };
  const __m128i quote = eq('"'), backslash = eq('\\'), u = eq('u');
  const __m128i control = atMost(v, 0x1F);
  const __m128i digit = atMost(_mm_sub_epi8(v, _mm_set1_epi8('0')), 9);
  const __m128i letter = atMost(_mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 5);
  __m128i code = _mm_or_si128(_mm_or_si128(quote, backslash), _mm_or_si128(u, eq('/')));
  code = _mm_or_si128(code, _mm_or_si128(_mm_or_si128(eq('b'), eq('f')), _mm_or_si128(eq('n'), eq('r'))));
  code = _mm_or_si128(code, eq('t'));
  auto bits = [shift](__m128i m) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << shift;
  };
  k.quote |= bits(quote);
  k.backslash |= bits(backslash);
  k.control |= bits(control);
  k.hex |= bits(_mm_or_si128(digit, letter));
  k.code |= bits(code);
  k.u |= bits(u);
}

[[gnu::always_inline]] inline Classes ClassifySse2(const uchar* p) {
  Classes k;
  for (size_t i = 0; i < 4; ++i) ClassifySse2_16(p + 16 * i, k, 16 * static_cast<int>(i));
  return k;
}

// AVX2, where the processor has it: 32 bytes a register, and the classes of
// escape codes and digits from two table look-ups by nibble. Bits of a
// class byte: 0-3 escape codes (" and /, \, b f n, r t u), 4-5 hex digits
// (0-9, A-F and a-f).
[[gnu::target("avx2"), gnu::always_inline]] inline void ClassifyAvx2_32(const uchar* p, Classes& k, int shift) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i byLow =
      _mm256_setr_epi8(0x10, 0x30, 0x3D, 0x30, 0x38, 0x38, 0x34, 0x10, 0x10, 0x10, 0, 0, 0x02, 0, 0x04, 0x01, 0x10,
                       0x30, 0x3D, 0x30, 0x38, 0x38, 0x34, 0x10, 0x10, 0x10, 0, 0, 0x02, 0, 0x04, 0x01);
  const __m256i byHigh = _mm256_setr_epi8(0, 0, 0x01, 0x10, 0x20, 0x02, 0x24, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                                          0x10, 0x20, 0x02, 0x24, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(byLow, _mm256_and_si256(v, nibble)),
                                       _mm256_shuffle_epi8(byHigh, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i fill = _mm256_set1_epi8(0x1F);
  const __m256i notCode = _mm256_cmpeq_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(0x0F)), zero);
  const __m256i notHex = _mm256_cmpeq_epi8(_mm256_and_si256(cls, _mm256_set1_epi8(0x30)), zero);
  const __m256i masks[] = {_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                           _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')),
                           _mm256_cmpeq_epi8(v, _mm256_set1_epi8('u')),
                           _mm256_cmpeq_epi8(_mm256_max_epu8(v, fill), fill),
                           notCode,
                           notHex};
  uint64_t bits[std::size(masks)];
  for (size_t i = 0; i < std::size(masks); ++i)
    bits[i] = static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(masks[i]))) << shift;
  const uint64_t window = uint64_t{0xFFFFFFFF} << shift;
  k.quote |= bits[0];
  k.backslash |= bits[1];
  k.u |= bits[2];
  k.control |= bits[3];
  k.code |= ~bits[4] & window;
  k.hex |= ~bits[5] & window;
}
#endif

// The state carried from one block to the next.
struct Carry {
  uint64_t escaped = 0;  // the block's first byte is escaped
  uint64_t lastU = 0;    // the escaping 'u's of the block before
};

// A block's verdict: the offset past the closing mark (1 to 64), 0 to go
// on with the next block, or -1 for a fault or doubt.
[[gnu::always_inline]] inline int Judge(const Classes& k, Carry& carry) {
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;
  // The escape codes: bytes after odd runs of backslashes.
  const uint64_t starts = k.backslash & ~carry.escaped;
  const uint64_t codesAndEscapes = (((starts << 1) | kOdd) - starts) ^ kOdd;
  const uint64_t escaped = codesAndEscapes ^ (k.backslash | carry.escaped);
  carry.escaped = (codesAndEscapes & k.backslash) >> 63;
  // The four digits after each escaping 'u', some of them in this block for
  // a 'u' at the end of the one before.
  const uint64_t us = escaped & k.u;
  const uint64_t last = carry.lastU;
  const uint64_t digits =
      (us << 1) | (us << 2) | (us << 3) | (us << 4) | (last >> 60) | (last >> 61) | (last >> 62) | (last >> 63);
  carry.lastU = us;
  const uint64_t bad = (escaped & ~k.code) | (digits & ~k.hex) | k.control;
  const uint64_t closing = k.quote & ~escaped;
  if (closing != 0) {
    const int c = std::countr_zero(closing);
    return (bad & (~uint64_t{0} >> (63 - c))) == 0 ? c + 1 : -1;
  }
  return bad == 0 ? 0 : -1;
}

// The loop of the check, for one way of classifying a block. The last
// bytes of a literal are copied into a block padded with zeros: control
// bytes, never a closing mark.
#define BRIMLET_CHECK_LOOP(classify)                   \
  const uchar* p = open + 1;                           \
  Carry carry;                                         \
  for (;;) {                                           \
    const size_t avail = static_cast<size_t>(end - p); \
    int verdict;                                       \
    if (avail >= 64) {                                 \
      verdict = Judge(classify(p), carry);             \
    } else {                                           \
      if (avail == 0) break;                           \
      std::array<uchar, 64> tail{};                    \
      std::memcpy(tail.data(), p, avail);              \
      verdict = Judge(classify(tail.data()), carry);   \
      if (verdict == 0) break;                         \
    }                                                  \
    if (verdict > 0) return p + verdict;               \
    if (verdict < 0) break;                            \
    p += 64;                                           \
  }                                                    \
  return CheckLiteralExactly(open, end, fault)

}  // namespace

namespace literal_check {

const unsigned char* Words(const unsigned char* open, const unsigned char* end, LiteralFault& fault) {
  BRIMLET_CHECK_LOOP(ClassifyWords);
}

#if defined(__x86_64__) || defined(__i386__)
const unsigned char* Sse2(const unsigned char* open, const unsigned char* end, LiteralFault& fault) {
  BRIMLET_CHECK_LOOP(ClassifySse2);
}

namespace {
[[gnu::target("avx2"), gnu::always_inline]] inline Classes ClassifyAvx2(const uchar* p) {
  Classes k;
  ClassifyAvx2_32(p, k, 0);
  ClassifyAvx2_32(p + 32, k, 32);
  return k;
}
}  // namespace

[[gnu::target("avx2")]] const unsigned char* Avx2(const unsigned char* open, const unsigned char* end,
                                                  LiteralFault& fault) {
  BRIMLET_CHECK_LOOP(ClassifyAvx2);
}

namespace {
// Asked of the processor on the first check, not at every start: cpuid
// traps to the host in a virtual machine.
bool detectAvx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  // The system must save the vector registers (XCR0 bits 1 and 2).
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6 || __get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}
}  // namespace

bool HaveAvx2() {
  static const bool have = detectAvx2();
  return have;
}
#endif

}  // namespace literal_check

#undef BRIMLET_CHECK_LOOP

// The check the build and the processor allow: AVX2 where the processor has
// it, else the block path of the build.
const unsigned char* CheckLiteral(const unsigned char* open, const unsigned char* end, LiteralFault& fault) {
#if defined(BRIMLET_TEXT_SSE2)
  if (literal_check::HaveAvx2()) return literal_check::Avx2(open, end, fault);
  return literal_check::Sse2(open, end, fault);
#else
  return literal_check::Words(open, end, fault);
#endif
}

}  // namespace brimlet
