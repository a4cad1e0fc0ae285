// Records written and read back.
#include "json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "record_testutil.h"

namespace brimlet {
namespace {

using namespace std::string_literals;

// Texts that are hard to write or read but well-formed throughout, which a new entry must be as
// well: malformed bytes come back as U+FFFD and would break the unchanged round trip. The list is
// built on the first call and shared after that.
const std::vector<std::string>& TrickyTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "",
        "apt-cache --quiet=0 --no-all-versions show bash",
        "Package: bash\nVersion: 5.2.15-2+b2\n\nN: Can't select versions from package 'x' as it is "
        "purely virtual\r\n",
        "\"\\/\b\f\n\r\t",
        "<script>&amp;</script>",
        "\0\x01\x1f\x7f"s,
        "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbd",
        "EXECUTION-OBJ-START\nEXECUTION-OBJ-END\n",
        "\\u0041 \\ud83d not escapes",
    };
    // Every ASCII byte once, in order, so each entry of the writer's escape table is used.
    std::string all;
    for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    t.push_back(all);
    // A long text whose lines take 12 to 14 bytes, so that the characters to escape fall at
    // changing places in the writer's blocks of sixteen.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "line\t\"" + std::to_string(i) + "\"\n<&>";
    t.push_back(many);
    return t;
  }();
  return texts;
}

TEST(RoundTripTest, WellFormedTextsComeBackUnchanged) {
  const auto& texts = TrickyTexts();
  const int64_t codes[] = {0, 1, -1, 100, INT64_MIN, INT64_MAX};
  for (size_t i = 0; i < texts.size(); ++i) {
    // Each text serves once as the command and once as the output of the record before it; the
    // last is paired with the first.
    const Execution r = Rec(texts[i], texts[(i + 1) % texts.size()], codes[i % std::size(codes)]);
    Execution back;
    ASSERT_EQ(Parse(ExecutionJSON(r), back), std::nullopt) << i;
    EXPECT_EQ(back, r) << i;
  }
}

// Texts built from random pieces, some of them malformed: what is read back
// from a Serialize text is accepted again and reads back as itself, and with
// only well-formed pieces it is the original.
TEST(RoundTripTest, RandomTexts) {
  const std::vector<std::string> good = {"a",
                                         " ",
                                         "\"",
                                         "\\",
                                         "/",
                                         "\n",
                                         "\t",
                                         "\x01",
                                         "\x1b",
                                         "\x7f",
                                         "<",
                                         ">",
                                         "&",
                                         "\xc3\xa9",
                                         "\xe2\x80\xa8",
                                         "\xe2\x80\xa9",
                                         "\xf0\x9f\x98\x80",
                                         "\xed\x9f\xbf",
                                         "\xef\xbf\xbd",
                                         "\0"s,
                                         "0123456789"};
  // Bad alone, but not always in company: E2 82 followed by 80 makes a valid U+2080. So nothing
  // below demands that a text with such pieces changes.
  const std::vector<std::string> bad = {
      "\xff", "\x80", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\xf0\x9f\x98"};
  // A fixed seed, and remainders instead of library distributions, give the same texts on every
  // run.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 2000; ++round) {
    const bool with_bad = round % 2 == 1;
    std::string texts[2];
    for (auto& s : texts) {
      const int n = static_cast<int>(rng() % 40);
      for (int k = 0; k < n; ++k) {
        if (with_bad && rng() % 4 == 0) {
          s += bad[rng() % bad.size()];
        } else {
          s += good[rng() % good.size()];
        }
      }
    }
    // Widened before the subtraction, which would wrap around in an unsigned type. The codes run
    // from -2^31 to 2^31 - 1.
    const Execution r = Rec(texts[0], texts[1], static_cast<int64_t>(rng()) - (1LL << 31));
    Execution once, twice;
    ASSERT_EQ(Parse(ExecutionJSON(r), once), std::nullopt) << ExecutionJSON(r);
    // Skipped with bad pieces, since a byte such as FF comes back as the three bytes of U+FFFD.
    if (!with_bad) {
      EXPECT_EQ(once, r);
    }
    EXPECT_EQ(once.ExitCode, r.ExitCode);
    // What was read once is well-formed by now, so a second pass may not change it any more.
    ASSERT_EQ(Parse(ExecutionJSON(once), twice), std::nullopt);
    EXPECT_EQ(twice, once) << ExecutionJSON(r);
  }
}

// Everything the reader accepts is written and read back as the same record.
TEST(RoundTripTest, AcceptedInputsSurviveSerialize) {
  // Each text names all three fields, in some letter case, so it is accepted without additions.
  const std::string inputs[] = {
      R"({"Cmd":"\ud83d\ud83d\ude00\udc00","CombinedOut":"\u0000\u2028<>&","ExitCode":1})",
      "{\"Cmd\":\"\xff\xfe\xc0\xaf\xed\xb0\x80\",\"CombinedOut\":\"\x7f\xe2\x82\",\"ExitCode\":0}",
      R"({"cmd":"x","CMD":"y","ExitCode":-0,"extra":[{"Cmd":"z"}],"combinedOUT":""})",
  };
  for (const auto& in : inputs) {
    Execution first, second;
    ASSERT_EQ(Parse(in, first), std::nullopt) << in;
    ASSERT_EQ(Parse(ExecutionJSON(first), second), std::nullopt) << in;
    // The records are compared, not the texts: -0 is written back as 0, and the extra member is
    // gone.
    EXPECT_EQ(second, first) << in;
  }
}

}  // namespace
}  // namespace brimlet
