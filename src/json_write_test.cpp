#include "json_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "record_test_helpers.h"

namespace brimlet {
namespace {

using namespace std::string_literals;

TEST(SerializeTest, FiveLinesByteExact) {
  EXPECT_EQ(Rec("apt-cache show bash", "Package: bash\nVersion: 5.2\n", 0).Serialize(),
            "{\n"
            " \"Cmd\": \"apt-cache show bash\",\n"
            " \"CombinedOut\": \"Package: bash\\nVersion: 5.2\\n\",\n"
            " \"ExitCode\": 0\n"
            "}");
  EXPECT_EQ(Execution{}.Serialize(),
            "{\n \"Cmd\": \"\",\n \"CombinedOut\": \"\",\n \"ExitCode\": 0\n}");
  EXPECT_EQ(
      Rec("x ", "", INT64_MIN).Serialize(),
      "{\n \"Cmd\": \"x \",\n \"CombinedOut\": \"\",\n \"ExitCode\": -9223372036854775808\n}");
  EXPECT_EQ(Rec("x ", "", INT64_MAX).Serialize(),
            "{\n \"Cmd\": \"x \",\n \"CombinedOut\": \"\",\n \"ExitCode\": 9223372036854775807\n}");
}

TEST(SerializeTest, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text ~!", R"("plain text ~!")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0\x01\x0b\x1b\x1f"s, R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      // tab, LF, ESC, <, &, DEL, an accented letter, U+2028, a lone 0xFF
      {"\t\n\x1b<&\x7f\xc3\xa9\xe2\x80\xa8\xff",
       "\"\\t\\n\\u001b\\u003c\\u0026\x7f\xc3\xa9\\u2028\\ufffd\""},
      {"\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2029|\xe2\x80\xa7\""},
      {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      {"\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},  // around the surrogates
      // overlong encodings
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // surrogates and code points past U+10FFFF
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // truncated sequences and stray continuation bytes: the next byte is
      // read afresh
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\xc3\xa9", "\"\\ufffd\\ufffd\\ufffd\xc3\xa9\""},
      {"a\x80"
       "b\xbf",
       R"("a\ufffdb\ufffd")"},
      // longer runs, so that bytes needing escapes fall at every offset of a word
      {"0123456789abcdef<0123456789", R"("0123456789abcdef\u003c0123456789")"},
      {"0123456\xff"
       "89abcdef\n",
       "\"0123456\\ufffd89abcdef\\n\""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9&",
       "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\u0026\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.want) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace brimlet
