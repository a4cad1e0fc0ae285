#include "textblocks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace brimlet::textblocks {
namespace {

using Block = std::array<unsigned char, 16>;

// What each mask means, one byte at a time.
bool ReadNeedsAttention(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }
bool WriteNeedsAttention(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 'J';
}
template <typename Pred>
uint32_t ByteLoop(const Block& b, Pred pred) {
  uint32_t m = 0;
  for (size_t i = 0; i < b.size(); ++i)
    if (pred(b[i])) m |= 1U << i;
  return m;
}

struct Path {
  const char* name;
  uint32_t (*read)(const unsigned char*);
  uint32_t (*write)(const unsigned char*);
  uint32_t (*equal)(const unsigned char*, char);
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

std::vector<Path> Paths() {
  std::vector<Path> paths = {{"words", words::ReadAttention16, words::WriteAttention16, words::Equal16}};
#if defined(BRIMLET_TEXT_SSE2)
  paths.push_back({"sse2", sse2::ReadAttention16, sse2::WriteAttention16, sse2::Equal16});
#endif
  return paths;
}

// Bytes for which Equal16 is asked: the 'u' the reader looks for, and the
// values where a carry or a sign would go wrong.
constexpr unsigned char kTargets[] = {'u', 0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, '"'};

class TextBlocksTest : public ::testing::TestWithParam<Path> {
 protected:
  // Every mask of the path against the byte loop; reports the first
  // difference and returns false, so a broken path stops the test early.
  bool Agrees(const Block& b) {
    const Path& path = GetParam();
    auto report = [&b](const char* what, uint32_t got, uint32_t want) {
      ADD_FAILURE() << what << " of " << ::testing::PrintToString(std::string(b.begin(), b.end())) << ": got 0x"
                    << std::hex << got << ", the byte loop gives 0x" << want;
      return false;
    };
    if (const uint32_t got = path.read(b.data()), want = ByteLoop(b, ReadNeedsAttention); got != want)
      return report("read mask", got, want);
    if (const uint32_t got = path.write(b.data()), want = ByteLoop(b, WriteNeedsAttention); got != want)
      return report("write mask", got, want);
    for (const unsigned char t : kTargets) {
      const uint32_t got = path.equal(b.data(), static_cast<char>(t));
      const uint32_t want = ByteLoop(b, [t](unsigned char c) { return c == t; });
      if (got != want) return report("mask of equal bytes", got, want);
    }
    return true;
  }
};

// Every byte value at every place of a block, on backgrounds that need no
// attention, that all need it, and that sit at the edges of the tests.
TEST_P(TextBlocksTest, EveryByteAtEveryPlace) {
  const unsigned char backgrounds[] = {'a', ' ', 0x7F, 0x00, 0x1F, 0x80, 0xFF, '"', '&', 'u'};
  for (const unsigned char bg : backgrounds) {
    for (int c = 0; c < 256; ++c) {
      for (size_t i = 0; i < 16; ++i) {
        Block b;
        b.fill(bg);
        b[i] = static_cast<unsigned char>(c);
        ASSERT_TRUE(Agrees(b)) << "byte " << c << " at " << i << " on " << int{bg};
      }
    }
  }
}

// Every pair of neighbouring values, at the start, across the middle (where
// the word path joins two words) and at the end: a carry or borrow that
// crosses from one byte into the next shows here.
TEST_P(TextBlocksTest, EveryPairOfNeighbours) {
  for (const size_t at : {size_t{0}, size_t{7}, size_t{14}}) {
    for (int x = 0; x < 256; ++x) {
      for (int y = 0; y < 256; ++y) {
        Block b;
        b.fill('a');
        b[at] = static_cast<unsigned char>(x);
        b[at + 1] = static_cast<unsigned char>(y);
        ASSERT_TRUE(Agrees(b)) << "bytes " << x << ", " << y << " at " << at;
      }
    }
  }
}

// Random blocks, some of any bytes and some drawn from the bytes that matter.
TEST_P(TextBlocksTest, RandomBlocks) {
  std::mt19937 rng(20240611);
  const unsigned char interesting[] = {0x00, 0x1F, 0x20, '"',  '\\', '<',  '>',  '&', 'u',
                                       0x7F, 0x80, 0xBF, 0xC2, 0xE2, 0xF4, 0xFF, 'a', '%'};
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<size_t> pick(0, sizeof interesting - 1);
  for (int n = 0; n < 100000; ++n) {
    Block b;
    for (auto& c : b) c = n % 2 == 0 ? static_cast<unsigned char>(any(rng)) : interesting[pick(rng)];
    ASSERT_TRUE(Agrees(b)) << "block " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TextBlocksTest, ::testing::ValuesIn(Paths()),
                         [](const ::testing::TestParamInfo<Path>& p) { return p.param.name; });

}  // namespace
}  // namespace brimlet::textblocks
