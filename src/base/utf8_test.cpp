/*
 * Checks the UTF-8 encoder and decoders against each other, then against fixed bytes. Encoded
 * turns Put's output into a string, which the sweeps feed to Decode and the SeqLen functions; a
 * length of 0 means refused.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace brimlet::utf8 {
namespace {

std::string Encoded(uint32_t cp) {
  char buf[4];
  // Put's result bounds the string, so buf needs no terminator and U+0000 still gives one byte.
  return std::string(buf, Put(buf, cp));
}

// Every code point reads back from its encoding; surrogates are refused.
TEST(Utf8Test, EveryCodePointRoundTrips) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string s = Encoded(cp);
    char32_t r = 0;
    const size_t want = cp >= 0xD800 && cp <= 0xDFFF ? 0 : s.size();
    ASSERT_EQ(Decode(s, r), want) << cp;
    if (want != 0) {
      ASSERT_EQ(r, cp);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    ASSERT_EQ(SeqLen(p, s.size()), want) << cp;
  }
}

// Whatever the bytes, an accepted sequence is the shortest encoding of what
// it decodes to, and the table path agrees with the bounded one.
TEST(Utf8Test, AcceptedSequencesAreShortestForms) {
  for (uint32_t b0 = 0x80; b0 < 0x100; ++b0) {
    for (uint32_t b1 = 0; b1 < 0x100; ++b1) {
      for (uint32_t b2 = 0; b2 < 0x100; ++b2) {
        // One continuation byte and one that is not, so each four-byte lead is tried both
        // completed and broken.
        for (const unsigned char b3 : {0x80, 0xC0}) {
          const unsigned char b[4] = {static_cast<unsigned char>(b0), static_cast<unsigned char>(b1),
                                      static_cast<unsigned char>(b2), b3};
          const std::string s(reinterpret_cast<const char*>(b), 4);
          char32_t r = 0;
          const size_t n = Decode(s, r);
          // SeqLenAt is given no length, so b always holds four bytes, the longest sequence.
          ASSERT_EQ(SeqLenAt(b), n);
          if (n == 0) continue;
          ASSERT_FALSE(r >= 0xD800 && r <= 0xDFFF);
          // An overlong form fails here: C0 80 read as 0 would encode again as the single byte 00.
          ASSERT_EQ(Encoded(r), s.substr(0, n)) << b0 << " " << b1 << " " << b2;
        }
      }
    }
  }
}

TEST(Utf8Test, CutSequencesAndEmptyText) {
  char32_t r = 0;
  EXPECT_EQ(Decode("", r), 0u);
  EXPECT_EQ(Decode("\xE2\x82", r), 0u);
  EXPECT_EQ(Decode("\xF0\x9F\x98", r), 0u);
  EXPECT_EQ(Decode("\xC3", r), 0u);
  EXPECT_EQ(Decode("\xC3\xA9", r), 2u);
  // C3 A9 carries the bits 00011 and 101001: 3 * 64 + 0x29 = 0xE9.
  EXPECT_EQ(r, 0xE9u);
  // Only the first sequence counts, so the bad byte after it does not matter.
  EXPECT_EQ(Decode("a\xFF", r), 1u);
  EXPECT_EQ(r, U'a');
}

TEST(Utf8Test, PutAtTheLengthBoundaries) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte; a plain literal would convert to an empty string.
  const std::pair<uint32_t, std::string> cases[] = {{0x00, "\0"s},
                                                    {0x7F, "\x7F"},
                                                    {0x80, "\xC2\x80"},
                                                    {0x7FF, "\xDF\xBF"},
                                                    {0x800, "\xE0\xA0\x80"},
                                                    {0xFFFF, "\xEF\xBF\xBF"},
                                                    {0x10000, "\xF0\x90\x80\x80"},
                                                    {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [cp, want] : cases) EXPECT_EQ(Encoded(cp), want) << cp;
  EXPECT_EQ(std::string(kReplacement), Encoded(0xFFFD));
}

}  // namespace
}  // namespace brimlet::utf8
