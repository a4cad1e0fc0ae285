/*
 * Holds trimming, field splitting, line walking and the printable test of code points to fixed
 * inputs and the results they must give. The table tests loop over rows and print a row's what on
 * failure, since the failing assertion alone would not tell which row it was. The split and line
 * tables both reach SplitFields through Fields, which supplies its storage. Comparing string_views
 * compares bytes alone, so IsViewInto separately checks where results point.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet {
namespace {

using namespace std::string_view_literals;
using Words = std::vector<std::string_view>;

// True when part lies inside whole's bytes: results must be views, not copies.
bool IsViewInto(std::string_view part, std::string_view whole) {
  // Both ends are inclusive, so an empty part passes anywhere from whole's first byte to one past
  // its last. A copy with the same bytes lies elsewhere and fails.
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

struct TrimCase {
  const char* what;
  // The sv suffix takes the length from the literal and not from a search for NUL: " \0x\0 " is
  // five bytes here, and its want is the middle three.
  std::string_view in;
  std::string_view want;
};

TEST(TrimTest, Table) {
  // Trimming has to go by whole UTF-8 sequences, not single bytes: C2 A0 is removed but A0 alone
  // stays, and "x\x80 " loses only its space, although 0x80 also ends the white space E2 80 80.
  const TrimCase cases[] = {
      {"empty", ""sv, ""sv},
      {"ASCII white space only", " \t\n\v\f\r "sv, ""sv},
      {"inner tabs and spaces stay", "  a b\t\tc \n"sv, "a b\t\tc"sv},
      {"UTF-8 no-break space at both ends", "\xC2\xA0x\xC2\xA0"sv, "x"sv},
      {"UTF-8 next line at both ends", "\xC2\x85x\xC2\x85"sv, "x"sv},
      {"lone 0xA0 stays", "\xA0x\xA0"sv, "\xA0x\xA0"sv},
      {"lone 0x85 stays", "\x85 x \x85"sv, "\x85 x \x85"sv},
      {"every wide white space",
       "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80\xE2\x81\x9F\xE2\x80\xAF"
       "\xE2\x80\xA9\xE2\x80\xA8\xE2\x80\x8A\xE2\x80\x80\xE1\x9A\x80"sv,
       "x"sv},
      {"only wide white space", "\xE3\x80\x80\xC2\xA0 \xE2\x80\x80"sv, ""sv},
      {"zero-width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv},
      {"byte order mark is not white space", " \xEF\xBB\xBFx "sv, "\xEF\xBB\xBFx"sv},
      {"U+2027 and U+2030 beside the separators are not", "\xE2\x80\xA7x\xE2\x80\xB0"sv, "\xE2\x80\xA7x\xE2\x80\xB0"sv},
      {"NUL is not white space", " \0x\0 "sv, "\0x\0"sv},
      {"truncated sequence at the end stays", "x \xE2\x80"sv, "x \xE2\x80"sv},
      {"truncated sequence alone stays", "\xE2\x80"sv, "\xE2\x80"sv},
      {"continuation byte before a space stays", "x\x80 "sv, "x\x80"sv},
  };
  for (const auto& c : cases) {
    const std::string_view got = Trim(c.in);
    EXPECT_EQ(got, c.want) << c.what;
    // Holds for empty results too: an input of nothing but white space must give an empty view
    // inside itself, not a default-constructed one, whose data pointer is null.
    EXPECT_TRUE(IsViewInto(got, c.in)) << c.what;
  }
}

TEST(IsPrint, Boundaries) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x85));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrint(0x4E00));   // inside a ranged block
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x0378));  // unassigned
  // One past U+10FFFF, the last code point: a value out of range must answer false as well.
  EXPECT_FALSE(IsPrint(0x110000));
}

// The trimmed fields of line with room for numWords of them; below 1 counts
// as 1, and a line of n bytes has at most n + 1 fields whatever is asked.
Words Fields(std::string_view line, std::string_view delimiter, int numWords) {
  // max works on the int before the cast, because a negative count would become huge as a size_t.
  // min then keeps a numWords of 1 << 30 from allocating that many views: "a b" has three bytes,
  // so four slots are made, and the resize below cuts them to the two filled.
  Words words(std::min(static_cast<size_t>(std::max(numWords, 1)), line.size() + 1));
  words.resize(SplitFields(line, delimiter, words));
  return words;
}

struct SplitCase {
  const char* what;
  std::string_view line;
  std::string_view delimiter;
  int numWords;
  Words want;
};

TEST(SplitFieldsTest, Table) {
  const SplitCase cases[] = {
      {"spaces around the first colon", " Package :  curl "sv, ":", 2, {"Package", "curl"}},
      {"later colons stay in the value", "Version: 1:2.0-1:x"sv, ":", 2, {"Version", "1:2.0-1:x"}},
      {"line ending in its colon", "Description:"sv, ":", 2, {"Description", ""}},
      {"line starting with the delimiter", ":x"sv, ":", 2, {"", "x"}},
      {"no delimiter gives the trimmed line", "  no colon here \t"sv, ":", 2, {"no colon here"}},
      {"empty line gives one empty field", ""sv, ":", 2, {""}},
      {"apostrophes past the third stay in the fourth field", "a'b'c'd'e'f"sv, "'", 4, {"a", "b", "c", "d'e'f"}},
      {"purely virtual notice",
       "Can't select versions from package 'mail-transport-agent' as it is purely virtual"sv,
       "'",
       4,
       {"Can", "t select versions from package", "mail-transport-agent", "as it is purely virtual"}},
      {"two apostrophes: third field is the rest", "a'b' c "sv, "'", 4, {"a", "b", "c"}},
      {"double blank after the first field", "exim4  4.96 (= )"sv, " ", 3, {"exim4", "", "4.96 (= )"}},
      {"runs of delimiters are not merged", "a,,b,"sv, ",", 5, {"a", "", "b", ""}},
      {"no blank gives one field", "Reverse"sv, " ", 3, {"Reverse"}},
      {"multi-byte delimiter, no overlap", "a:::b::c"sv, "::", 3, {"a", ":b", "c"}},
      {"one field keeps every delimiter", "a:b:c"sv, ":", 1, {"a:b:c"}},
      {"numWords below 1 acts as 1", " a:b "sv, ":", 0, {"a:b"}},
      {"empty delimiter never matches", " a:b "sv, "", 3, {"a:b"}},
      {"huge numWords", "a b"sv, " ", 1 << 30, {"a", "b"}},
  };
  for (const auto& c : cases) {
    const Words got = Fields(c.line, c.delimiter, c.numWords);
    EXPECT_EQ(got, c.want) << c.what;
    for (auto w : got) EXPECT_TRUE(IsViewInto(w, c.line)) << c.what;
  }
}

TEST(SplitFieldsTest, FillsAtMostTheGivenStorage) {
  // Calls SplitFields without Fields, since the span's size is the limit under test: with two
  // slots, the second colon of "k : v : w" stays in the last field.
  std::string_view out[2];
  EXPECT_EQ(SplitFields("k : v : w", ":", out), 2u);
  EXPECT_EQ(out[0], "k");
  EXPECT_EQ(out[1], "v : w");
  EXPECT_EQ(SplitFields("k", ":", out), 1u);
  // The span still has two slots here, so only the returned count tells that just the first holds
  // a result.
  EXPECT_EQ(out[0], "k");
  EXPECT_EQ(SplitFields("k:v", ":", std::span<std::string_view>{}), 0u);
}

struct LinesCase {
  const char* what;
  std::string_view paragraph;
  std::vector<std::pair<std::string_view, Words>> want;  // each line and its fields
};

TEST(ForEachTrimmedLineTest, Table) {
  const LinesCase cases[] = {
      {"empty paragraph", ""sv, {}},
      {"white space and line feeds only", " \n\t\n\r\n  \n\n"sv, {}},
      {"carriage returns are trimmed away",
       "Package: a\r\nVersion: 1\r\n"sv,
       {{"Package: a", {"Package", "a"}}, {"Version: 1", {"Version", "1"}}}},
      {"a carriage return alone does not divide", "a: 1\rb: 2"sv, {{"a: 1\rb: 2", {"a", "1\rb: 2"}}}},
      {"blank lines and lines of spaces are left out",
       "\n  x : 1 \n\n   \n y\n"sv,
       {{"x : 1", {"x", "1"}}, {"y", {"y"}}}},
      {"no final line feed", "k:v"sv, {{"k:v", {"k", "v"}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string_view, Words>> got;
    ForEachTrimmedLine(c.paragraph, [&](std::string_view line) { got.emplace_back(line, Fields(line, ":", 2)); });
    // An ASSERT, because the loop below indexes want by got's size and would read past its end if
    // too many lines came. A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << c.what << " line " << i;
      EXPECT_EQ(got[i].second, c.want[i].second) << c.what << " line " << i;
      EXPECT_TRUE(IsViewInto(got[i].first, c.paragraph)) << c.what;
    }
  }
}

}  // namespace
}  // namespace brimlet
