#include "format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brimlet {
namespace {

TEST(Format, Verbs) {
  using namespace std::string_literals;
  EXPECT_EQ(Sprintf("a %s b %d c", "x", 42), "a x b 42 c");
  EXPECT_EQ(Sprintf("%d|%d", int64_t{-1}, INT64_MIN), "-1|-9223372036854775808");
  EXPECT_EQ(Sprintf("Skipping invalid line: %+v\n", "no colon"), "Skipping invalid line: no colon\n");
  EXPECT_EQ(Sprintf("100%% %s", "sure"), "100% sure");
  EXPECT_EQ(Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  // Texts pass through byte for byte, NUL included, and are not re-read as formats.
  EXPECT_EQ(Sprintf("[%s]", "a\0b%s"s), "[a\0b%s]"s);
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

TEST(Quote, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x1b\x7f", "\"\\x01\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xc2", "\"\\xc2\""},                    // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space is not printable
      {"\xc2\xad", "\"\\u00ad\""},              // soft hyphen (format character)
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // a tag character
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"'", "\"'\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << out;
}

}  // namespace
}  // namespace brimlet
