// The JSON reader: records read whole and lazily, the block paths of the
// writer and reader against a byte-by-byte reading, and records written and
// read back.
#include "json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json_literal.h"
#include "json_literal_internal.h"
#include "record_testutil.h"

namespace brimlet {
namespace {

using namespace std::string_literals;

// n replacement characters U+FFFD.
std::string Fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xef\xbf\xbd";
  return s;
}

std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// The lazy reading of a text: its verdict, and the record once its output
// literal is decoded.
std::optional<std::string> ParseLazily(std::string_view payload, Execution& e) {
  e = Execution{};
  Expected<LazyExecution> read = ParseExecutionLazily(payload);
  if (!read) return read.error().message;
  Expected<std::string> out = DecodeStringLiteral(read->CombinedOutLiteral);
  if (!out) return "the output literal did not decode: " + out.error().message;
  e = Rec(read->Cmd, *out, read->ExitCode);
  return std::nullopt;
}

TEST(ParseTest, Accepts) {
  struct Case {
    std::string in;
    Execution want;
  };
  const std::string deep9999 = std::string(9999, '[') + std::string(9999, ']');
  // Each text is read with all fields given ahead of its members.
  const Case cases[] = {
      {"{}", {}},
      {"{\n \"Cmd\": \"c \",\n \"CombinedOut\": \"o\\n\",\n \"ExitCode\": 3\n}", Rec("c ", "o\n", 3)},
      // member order, extra members, compact layout
      {R"({"ExitCode":3,"CombinedOut":"o","Cmd":"c"})", Rec("c", "o", 3)},
      {R"({"Extra":{"a":[1,-2.5e+3,{"b":null}],"c":"\u0041"},"Cmd":"c","T":true,"F":false})", Rec("c", "", 0)},
      {R"({"Other":[1],"Cmd ":5,"Exit_Code":"x","CombinedOut":"o"})", Rec("", "o", 0)},
      // key case and escaped keys
      {R"({"cmd":"c","COMBINEDOUT":"o","exitcode":7})", Rec("c", "o", 7)},
      {R"({"\u0043md":"c","Exit\u0063ode":1})", Rec("c", "", 1)},
      {"{\"Ex\xc4\xb1tCode\":1}", {}},  // dotless i is not i
      // later duplicates win, exact or not
      {R"({"cmd":"b","Cmd":"a","ExitCode":1,"EXITCODE":2})", Rec("a", "", 2)},
      // white space between all tokens
      {" \t\r\n{ \"Cmd\" \n: \"c\" ,\"ExitCode\"\t:\r-0 } \n", Rec("c", "", 0)},
      // integer bounds
      {R"({"ExitCode":9223372036854775807})", Rec("", "", INT64_MAX)},
      {R"({"ExitCode":-9223372036854775808})", Rec("", "", INT64_MIN)},
      {R"({"ExitCode":-1})", Rec("", "", -1)},
      // escapes
      {R"({"Cmd":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\u0000x"})",
       Rec("\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\0x"s, "", 0)},
      // surrogate escapes
      {R"({"Cmd":"\ud83d\ude00\uD83D\uDE00"})", Rec("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "", 0)},
      {R"({"Cmd":"\ud83dx"})", Rec("\xef\xbf\xbdx", "", 0)},
      {R"({"Cmd":"\ude00"})", Rec("\xef\xbf\xbd", "", 0)},
      {R"({"Cmd":"\ud83d"})", Rec("\xef\xbf\xbd", "", 0)},
      {R"({"Cmd":"\ud83d\ud83d\ude00"})", Rec("\xef\xbf\xbd\xf0\x9f\x98\x80", "", 0)},
      {R"({"Cmd":"\ud83d\n"})", Rec("\xef\xbf\xbd\n", "", 0)},
      {R"({"Cmd":"\ud83d\u0041"})", Rec("\xef\xbf\xbd"
                                        "A",
                                        "", 0)},
      {R"({"Cmd":"\ude00\ud83d"})", Rec("\xef\xbf\xbd\xef\xbf\xbd", "", 0)},
      // raw bytes: well-formed sequences and DEL kept, others replaced byte by byte
      {"{\"Cmd\":\"\xc3\xa9\x7f\xe2\x80\xa8\xf0\x9f\x98\x80\"}",
       Rec("\xc3\xa9\x7f\xe2\x80\xa8\xf0\x9f\x98\x80", "", 0)},
      {"{\"Cmd\":\"a\xff"
       "b\xc0\x80\xed\xa0\x80\xe2\x82\"}",
       Rec("a" + Fffd(1) + "b" + Fffd(7), "", 0)},
      // nesting up to the limit inside a skipped member
      {"{\"x\":" + deep9999 + ",\"Cmd\":\"c\"}", Rec("c", "", 0)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string in = WithAllFields(c.in);
    Execution got = Rec("junk", "junk", 99);
    EXPECT_EQ(Parse(in, got), std::nullopt) << "case " << i << ": " << c.in;
    EXPECT_EQ(got, c.want) << "case " << i << ": " << c.in;
    Execution lazy;
    EXPECT_EQ(ParseLazily(in, lazy), std::nullopt) << "case " << i << ": " << c.in;
    EXPECT_EQ(lazy, c.want) << "case " << i << ": " << c.in;
  }
}

TEST(ParseTest, Rejects) {
  struct Case {
    std::string in, want;
  };
  const std::string eof = "unexpected end of JSON input";
  const Case cases[] = {
      // truncated texts
      {"", eof},
      {" \n ", eof},
      {"{", eof},
      {R"({"Cmd)", eof},
      {R"({"Cmd")", eof},
      {R"({"Cmd":)", eof},
      {R"({"Cmd":"a)", eof},
      {R"({"Cmd":"a")", eof},
      {R"({"Cmd":"a",)", eof},
      {R"({"Cmd":"\)", eof},
      {R"({"Cmd":"\u12)", eof},
      {"[", eof},
      {"tr", eof},
      {"-", eof},
      {"1.", eof},
      {"1e+", eof},
      // text after the value
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      // other kinds at the top
      {"[]", "cannot unmarshal array into value of type Execution"},
      {R"("x")", "cannot unmarshal string into value of type Execution"},
      {"-1.5e3", "cannot unmarshal number -1.5e3 into value of type Execution"},
      {"true", "cannot unmarshal bool into value of type Execution"},
      // a record lacks a field, or holds null for one, in any letter case
      {"{}", "missing field Execution.Cmd of type string"},
      {"null", "cannot unmarshal null into value of type Execution"},
      {" \r\n\tnull\n", "cannot unmarshal null into value of type Execution"},
      {R"({"CombinedOut":"o","ExitCode":0})", "missing field Execution.Cmd of type string"},
      {R"({"Cmd":"c","ExitCode":0})", "missing field Execution.CombinedOut of type string"},
      {R"({"Cmd":"c","CombinedOut":"o"})", "missing field Execution.ExitCode of type int64"},
      {R"({"Cmd":"c","CombinedOot":"o","ExitCode":0})", "missing field Execution.CombinedOut of type string"},
      {R"({"Cmd":"c","x":{"CombinedOut":"o"},"ExitCode":0})", "missing field Execution.CombinedOut of type string"},
      {R"({"Cmd":"c","CombinedOut":null,"ExitCode":0})",
       "cannot unmarshal null into field Execution.CombinedOut of type string"},
      {R"({"Cmd":"c","combinedout":"o","ExitCode":null})",
       "cannot unmarshal null into field Execution.ExitCode of type int64"},
      {R"({"CMD":null,"CombinedOut":"o","ExitCode":0})",
       "cannot unmarshal null into field Execution.Cmd of type string"},
      {R"({"Cmd":"c","Cmd":null,"CombinedOut":"o","ExitCode":0})",
       "cannot unmarshal null into field Execution.Cmd of type string"},
      // fields of the wrong kind
      {R"({"ExitCode":1.0})", "cannot unmarshal number 1.0 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":1e2})", "cannot unmarshal number 1e2 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":99999999999999999999})",
       "cannot unmarshal number 99999999999999999999 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":-9223372036854775809})",
       "cannot unmarshal number -9223372036854775809 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":"5"})", "cannot unmarshal string into field Execution.ExitCode of type int64"},
      {R"({"exitcode":true})", "cannot unmarshal bool into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":[]})", "cannot unmarshal array into field Execution.ExitCode of type int64"},
      {R"({"Cmd":5})", "cannot unmarshal number 5 into field Execution.Cmd of type string"},
      {R"({"CombinedOut":{"a":1}})", "cannot unmarshal object into field Execution.CombinedOut of type string"},
      {R"({"CombinedOut":false})", "cannot unmarshal bool into field Execution.CombinedOut of type string"},
      // the first wrong kind in the text is reported
      {R"({"ExitCode":"5","Cmd":5})", "cannot unmarshal string into field Execution.ExitCode of type int64"},
      // a syntax error anywhere wins over a wrong kind
      {R"({"Cmd":5,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      // syntax errors and their places
      {"{\"Cmd\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"Cmd\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {"{\"Cmd\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"{\"x\":\"\0\"}"s, "invalid character '\\x00' in string literal"},
      {R"({"Cmd":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"Cmd":"\'"})", "invalid character '\\'' in string escape code"},
      {R"({"Cmd":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"Cmd":"\ud83d\u12"})", "invalid character '\"' in \\u hexadecimal character escape"},
      {R"({"Cmd" "a"})", "invalid character '\"' after object key"},
      {R"({"Cmd":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"Cmd":"a"])", "invalid character ']' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":+1})", "invalid character '+' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\0"s, "invalid character '\\x00' looking for beginning of value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"1e+}", "invalid character '}' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals ", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"[nan]", "invalid character 'a' in literal null (expecting 'u')"},
      // nesting deeper than 10000
      {std::string(100000, '['), "invalid character '[' exceeded max depth"},
      {std::string(10001, '[') + std::string(10001, ']'), "invalid character '[' exceeded max depth"},
      {Repeat("{\"a\":", 10001), "invalid character '{' exceeded max depth"},
      {Repeat("{\"a\":", 10000), eof},
      {std::string(10000, '[') + std::string(10000, ']'), "cannot unmarshal array into value of type Execution"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Execution got = Rec("junk", "", 1);
    EXPECT_EQ(Parse(c.in, got), c.want) << "case " << i << ": " << c.in.substr(0, 80);
    EXPECT_EQ(got, Execution{}) << "case " << i;
    Execution lazy;
    EXPECT_EQ(ParseLazily(c.in, lazy), c.want) << "case " << i << ": " << c.in.substr(0, 80);
  }
}

// Every text is read alike eagerly and lazily: the same fault, or the same
// record once the output is decoded.
TEST(ParseTest, LazyReadingMatchesTheEagerOne) {
  const std::string esc = R"(\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\u0000\u003c\u2028\ufffd)";
  const std::string texts[] = {
      "{}",
      "null",
      R"({"Cmd":"c","CombinedOut":"o","ExitCode":3})",
      // every kind of escape and raw byte in the output
      R"({"Cmd":"c","CombinedOut":")" + esc + R"("})",
      R"({"CombinedOut":"\ud83d\ude00\uD83D\uDE00\ud83dx\ude00\ud83d\ud83d\ude00\ud83d\u0041\ud83d"})",
      "{\"CombinedOut\":\"\xc3\xa9\x7f\xe2\x80\xa8\xf0\x9f\x98\x80"
      "a\xff"
      "b\xc0\x80\xed\xa0\x80\xe2\x82\"}",
      R"({"CombinedOut":")" + Repeat(esc + "plain text ", 40) + R"("})",
      // later members win, in any letter case; null is a fault
      R"({"CombinedOut":"a","combinedout":"b"})",
      R"({"COMBINEDOUT":"a","CombinedOut":null})",
      R"({"CombinedOut":"a","x":{"CombinedOut":"nested"},"y":["CombinedOut"]})",
      R"({"CombinedOut":""})",
      // faults in the output and after it
      R"({"CombinedOut":"a\x"})",
      R"({"CombinedOut":"a\u12g4"})",
      "{\"CombinedOut\":\"a\x01\"}",
      R"({"CombinedOut":"a)",
      R"({"CombinedOut":"a\)",
      R"({"CombinedOut":"a" "b"})",
      R"({"CombinedOut":"a"})" + std::string(" x"),
      R"({"CombinedOut":5})",
      R"({"CombinedOut":{"a":1}})",
      R"({"ExitCode":"5","CombinedOut":"o"})",
      R"({"CombinedOut":"o","ExitCode":1.5})",
      R"({"CombinedOut":"o","Cmd":"\x"})",
  };
  for (const std::string& text : texts) {
    // As they stand (most lack a field) and with all fields given ahead.
    for (const std::string& in : {text, WithAllFields(text)}) {
      Execution eager, lazy;
      EXPECT_EQ(ParseLazily(in, lazy), Parse(in, eager)) << in;
      EXPECT_EQ(lazy, eager) << in;
    }
  }
  Execution e;
  EXPECT_EQ(ParseLazily(WithAllFields(R"({"CombinedOut":")" + esc + R"("})"), e), std::nullopt);
  EXPECT_EQ(e.CombinedOut, "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\0<\xe2\x80\xa8\xef\xbf\xbd"s);
}

// The literal is a view of the payload, quotation marks included.
TEST(ParseTest, LazyOutputIsTheLiteralInThePayload) {
  const std::string text = R"({"CombinedOut":"x","Cmd":"c","CombinedOut":"a\nb","ExitCode":4})";
  Expected<LazyExecution> read = ParseExecutionLazily(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->Cmd, "c");
  EXPECT_EQ(read->ExitCode, 4);
  EXPECT_EQ(read->CombinedOutLiteral, R"("a\nb")");
  EXPECT_EQ(read->CombinedOutLiteral.data(), text.data() + text.rfind('"', text.find("\\n")));
  EXPECT_EQ(DecodeStringLiteral("").value(), "");
}

TEST(ParseTest, DecodeRefusesWhatIsNotOneLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\x")", "invalid character 'x' in string escape code"},
      {R"("a)", "unexpected end of JSON input"},
      {R"("a"b)", "invalid character 'b' after top-level value"},
      {"a", "invalid character 'a' looking for beginning of value"},
  };
  for (const auto& [literal, fault] : cases) {
    Expected<std::string> got = DecodeStringLiteral(literal);
    ASSERT_FALSE(got.has_value()) << literal;
    EXPECT_EQ(got.error().message, fault);
  }
}

TEST(ParseTest, ReturnsTheRecordOrTheFault) {
  const Expected<Execution> e = ParseExecution(R"({"Cmd":"ls ","CombinedOut":"x","ExitCode":2})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Rec("ls ", "x", 2));
  const Expected<Execution> array = ParseExecution("[]");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().message, "cannot unmarshal array into value of type Execution");
  const Expected<Execution> empty = ParseExecution("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "unexpected end of JSON input");
}

}  // namespace
}  // namespace brimlet

// The block paths of the JSON writer and reader against a byte-by-byte reading.
namespace brimlet {
namespace {

using namespace std::string_literals;

// The writer and the reader test sixteen bytes at once while at least 32
// remain, and go byte by byte after that. These references do everything a
// byte at a time, by the plain rules, so that every place where a block
// begins or ends meets every kind of byte.

// The length of the well-formed UTF-8 sequence at s[i], by decoding it: 0
// for a stray, overlong, truncated, surrogate or too large one.
size_t RefUtf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp, min;
  if (c >= 0xC0 && c < 0xE0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c < 0xF0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c < 0xF8) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string RefUtf8(uint32_t cp) {
  std::string o;
  if (cp < 0x80) {
    o += static_cast<char>(cp);
  } else if (cp < 0x800) {
    o += static_cast<char>(0xC0 | (cp >> 6));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o += static_cast<char>(0xE0 | (cp >> 12));
    o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    o += static_cast<char>(0xF0 | (cp >> 18));
    o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// AppendJSONString, one byte at a time.
std::string RefJson(std::string_view s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = RefUtf8Len(s, i);
      const std::string_view seq = s.substr(i, n);
      if (n == 0) {
        o += "\\ufffd";
      } else if (seq == "\xe2\x80\xa8") {
        o += "\\u2028";
      } else if (seq == "\xe2\x80\xa9") {
        o += "\\u2029";
      } else {
        o += seq;
      }
      i += n == 0 ? 1 : n;
      continue;
    }
    // The bytes with a two-byte escape, and the letter of each.
    const std::string_view shortened = "\"\\\b\t\n\f\r", letters = "\"\\btnfr";
    if (const size_t k = shortened.find(static_cast<char>(c)); k != std::string_view::npos) {
      o += '\\';
      o += letters[k];
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      const char* hex = "0123456789abcdef";
      o += "\\u00";
      o += hex[c >> 4];
      o += hex[c & 0xF];
    } else {
      o += static_cast<char>(c);
    }
    ++i;
  }
  return o + "\"";
}

// The string literal lit (quotes included) decoded one byte at a time; none
// when it is malformed or ends early.
std::optional<std::string> RefDecode(std::string_view lit) {
  auto hex4 = [&lit](size_t at) -> std::optional<uint32_t> {
    if (lit.size() - at < 4) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = lit[at + k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  std::string o;
  for (size_t i = 1; i < lit.size();) {
    const auto c = static_cast<unsigned char>(lit[i]);
    if (c == '"') return i + 1 == lit.size() ? std::optional(o) : std::nullopt;
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      const size_t n = RefUtf8Len(lit, i);
      o += n == 0 ? std::string("\xef\xbf\xbd") : std::string(lit.substr(i, n));
      i += n == 0 ? 1 : n;
      continue;
    }
    if (c != '\\') {
      o += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= lit.size()) return std::nullopt;
    const char e = lit[i + 1];
    const std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
    if (const size_t k = simple.find(e); e != 'u' && k != std::string_view::npos) {
      o += meant[k];
      i += 2;
      continue;
    }
    if (e != 'u') return std::nullopt;
    const auto r = hex4(i + 2);
    if (!r) return std::nullopt;
    i += 6;
    uint32_t cp = *r;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      const bool high = cp < 0xDC00;
      cp = 0xFFFD;
      if (high && lit.substr(i, 2) == "\\u") {
        if (const auto low = hex4(i + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
          cp = 0x10000 + ((*r - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
      }
    }
    o += RefUtf8(cp);
  }
  return std::nullopt;
}

// Pieces that need care, placed at every offset of texts up to 64 bytes.
const std::vector<std::string>& AwkwardPieces() {
  static const std::vector<std::string> pieces = {
      "\"", "\\", "<", ">", "&", "\n", "\x1f", "\x7f", "\0"s, "\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
      // malformed: stray, overlong, surrogate, too large, truncated
      "\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f\x98"};
  return pieces;
}

// Texts of lengths 0 to 64 of plain bytes, with one piece at each offset,
// and every byte value at each offset of a 48-byte text.
std::vector<std::string> BlockTexts() {
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 64; ++len) {
    texts.push_back(std::string(len, 'x'));
    for (const auto& piece : AwkwardPieces()) {
      for (size_t at = 0; at + piece.size() <= len; ++at) {
        std::string t(len, 'x');
        t.replace(at, piece.size(), piece);
        texts.push_back(std::move(t));
      }
    }
  }
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < 48; ++at) {
      std::string t(48, 'y');
      t[at] = static_cast<char>(c);
      texts.push_back(std::move(t));
    }
  }
  // Runs of one piece, so that sequences fall across every block boundary.
  for (const auto& piece : AwkwardPieces()) {
    for (size_t lead = 0; lead < 16; ++lead) {
      std::string t(lead, 'z');
      while (t.size() < 64) t += piece;
      texts.push_back(std::move(t));
    }
  }
  return texts;
}

std::optional<std::string> ReadCmd(const std::string& literal) {
  Execution e;
  if (Parse(WithAllFields("{\"Cmd\":" + literal + "}"), e)) return std::nullopt;
  return e.Cmd;
}

TEST(BlockPathTest, WriterMatchesTheByteLoop) {
  for (const auto& t : BlockTexts()) ASSERT_EQ(Json(t), RefJson(t)) << ::testing::PrintToString(t);
}

// Literals as the writer makes them, and raw ones, where control bytes are
// errors and malformed UTF-8 is replaced.
TEST(BlockPathTest, ReaderMatchesTheByteLoopOnTexts) {
  for (const auto& t : BlockTexts()) {
    const std::string written = RefJson(t);
    ASSERT_EQ(ReadCmd(written), RefDecode(written)) << ::testing::PrintToString(written);
    std::string raw = t;
    for (char& c : raw)
      if (c == '"' || c == '\\') c = '.';
    raw = "\"" + raw + "\"";
    ASSERT_EQ(ReadCmd(raw), RefDecode(raw)) << ::testing::PrintToString(raw);
  }
}

// Escapes, well-formed and not, at every offset of literals up to 64 bytes,
// and the same literals cut short.
TEST(BlockPathTest, ReaderMatchesTheByteLoopOnEscapes) {
  const std::string escapes[] = {R"(\n)",       R"(\")",       R"(\\)",           R"(\/)",           R"(\b)",
                                 R"(\u0041)",   R"(\u00e9)",   R"(\u20AC)",       R"(\u2028)",       R"(\ud83d\ude00)",
                                 R"(\ud800)",   R"(\udc00)",   R"(\ud800\u0041)", R"(\ud800\ud800)", R"(\ud83d\uDE00)",
                                 R"(\u0000)",   R"(\uFFFF)",   R"(\x)",           R"(\u12)",         R"(\u12g4)",
                                 R"(\uD83D\u)", R"(\ud83d\x)", "\\\x01",          "\\\xc3\xa9",      R"(\U0041)"};
  for (const auto& esc : escapes) {
    for (size_t len = esc.size(); len <= 64; ++len) {
      for (size_t at = 0; at + esc.size() <= len; ++at) {
        std::string body(len, 'x');
        body.replace(at, esc.size(), esc);
        const std::string lit = "\"" + body + "\"";
        ASSERT_EQ(ReadCmd(lit), RefDecode(lit)) << ::testing::PrintToString(lit);
        const std::string cut = lit.substr(0, at + 1 + esc.size() / 2);
        ASSERT_EQ(ReadCmd(cut), std::nullopt) << ::testing::PrintToString(cut);
      }
    }
  }
}

// Where reading the literal at lit[0] stopped, as text: the offset past its
// closing mark, or the fault, with the text decoded or only checked.
std::string LiteralVerdict(std::string_view lit, bool decode) {
  const auto* p = reinterpret_cast<const unsigned char*>(lit.data());
  std::string text;
  LiteralFault fault;
  const unsigned char* after = ReadStringLiteral(p, p + lit.size(), decode ? &text : nullptr, fault);
  if (after != nullptr) return "closed at " + std::to_string(after - p);
  if (fault.eof) return "end of input";
  return "fault " + std::to_string(fault.c) + " " + fault.context;
}

using CheckFn = const unsigned char* (*)(const unsigned char*, const unsigned char*, LiteralFault&);

// Every way of checking the build holds, and the processor can run.
std::vector<std::pair<const char*, CheckFn>> Checks() {
  std::vector<std::pair<const char*, CheckFn>> checks = {{"words", literal_check::Words}};
#if defined(__x86_64__) || defined(__i386__)
  checks.emplace_back("sse2", literal_check::Sse2);
  if (literal_check::HaveAvx2()) checks.emplace_back("avx2", literal_check::Avx2);
#endif
  return checks;
}

std::string CheckVerdict(std::string_view lit, CheckFn check) {
  const auto* p = reinterpret_cast<const unsigned char*>(lit.data());
  LiteralFault fault;
  const unsigned char* after = check(p, p + lit.size(), fault);
  if (after != nullptr) return "closed at " + std::to_string(after - p);
  if (fault.eof) return "end of input";
  return "fault " + std::to_string(fault.c) + " " + fault.context;
}

void ExpectCheckedAsDecoded(const std::string& lit) {
  static const std::vector<std::pair<const char*, CheckFn>> checks = Checks();
  const std::string want = LiteralVerdict(lit, true);
  ASSERT_EQ(LiteralVerdict(lit, false), want) << ::testing::PrintToString(lit);
  for (const auto& [name, check] : checks)
    ASSERT_EQ(CheckVerdict(lit, check), want) << name << " " << ::testing::PrintToString(lit);
}

// The check without decoding goes 64 bytes at a time and hands every doubt
// to the byte loop; it must stop where decoding stops, with the same fault.
TEST(BlockPathTest, CheckStopsWhereDecodingStops) {
  for (const auto& t : BlockTexts()) {
    const std::string written = RefJson(t);
    ExpectCheckedAsDecoded(written);
    ExpectCheckedAsDecoded(written + "tail\"\\x");
    ExpectCheckedAsDecoded(written.substr(0, written.size() - 1));
    ExpectCheckedAsDecoded("\"" + t + "\"");
  }
  const std::string escapes[] = {R"(\n)",     R"(\")",     R"(\\)",  R"(\\\")", R"(\\\\\")", R"(\/)",
                                 R"(\u0041)", R"(\uDEAD)", R"(\x)",  R"(\u12)", R"(\u12g4)", R"(\u\\)",
                                 R"(\u00")",  R"(\U0041)", "\\\x01", "\\\xc3",  "\x1f",      "\xe2\x80\xa8"};
  for (const auto& esc : escapes) {
    // Each escape at every offset of two blocks and a bit, whole and cut.
    for (size_t at = 0; at < 140; ++at) {
      std::string body(150, 'x');
      body.replace(at, esc.size(), esc);
      const std::string lit = "\"" + body + "\"";
      ExpectCheckedAsDecoded(lit);
      ExpectCheckedAsDecoded(lit.substr(0, at + 1 + esc.size()));
      ExpectCheckedAsDecoded(lit.substr(0, at + 1 + esc.size() / 2));
    }
  }
  // Random runs of backslashes, escape codes, digits and quotes across
  // block boundaries, where the odd and even runs must be told apart.
  static constexpr std::string_view kPieces[] = {"\\",   "\\\\",     "\\\\\\", "u",   "0",       "a",
                                                 "F",    "g",        "\"",     "n",   "x",       "/",
                                                 "\x01", "\xc3\xa9", "\xff",   "\\u", "\\u00e9", "yyyyyyyy"};
  // And well-formed ones only, so that long literals run through many blocks.
  static constexpr std::string_view kGood[] = {"\\\\", "\\n",          "\\\"", "\\u00e9", "\\ud83d\\ude00",  "\\/",
                                               "abc",  "\xe2\x82\xac", "\xff", "u",       "0123456789abcdef"};
  uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string lit = "\"";
    const bool good = i % 2 == 0;
    const size_t pieces = 1 + (next() % (good ? 200 : 80));
    for (size_t k = 0; k < pieces; ++k) {
      lit += good ? kGood[next() % std::size(kGood)] : kPieces[next() % std::size(kPieces)];
    }
    lit += "\"";
    ExpectCheckedAsDecoded(lit);
  }
}

// The references themselves, on cases worked out by hand.
TEST(BlockPathTest, ReferencesOnKnownCases) {
  EXPECT_EQ(RefJson("a\"<\xe2\x80\xa8\xff\xc3\xa9"), "\"a\\\"\\u003c\\u2028\\ufffd\xc3\xa9\"");
  EXPECT_EQ(RefDecode(R"("a\u00e9\ud83d\ude00\ud800b")"),
            "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd"
            "b");
  EXPECT_EQ(RefDecode("\"\xc0\xaf\""), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(RefDecode("\"a\x01\""), std::nullopt);
  EXPECT_EQ(RefDecode(R"("\u12")"), std::nullopt);
  EXPECT_EQ(RefDecode("\"abc"), std::nullopt);
}

}  // namespace
}  // namespace brimlet

// Records written and read back.
namespace brimlet {
namespace {

using namespace std::string_literals;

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
    std::string all;
    for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    t.push_back(all);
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
  const std::vector<std::string> bad = {
      "\xff", "\x80", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\xf0\x9f\x98"};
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
    const Execution r = Rec(texts[0], texts[1], static_cast<int64_t>(rng()) - (1LL << 31));
    Execution once, twice;
    ASSERT_EQ(Parse(ExecutionJSON(r), once), std::nullopt) << ExecutionJSON(r);
    if (!with_bad) {
      EXPECT_EQ(once, r);
    }
    EXPECT_EQ(once.ExitCode, r.ExitCode);
    ASSERT_EQ(Parse(ExecutionJSON(once), twice), std::nullopt);
    EXPECT_EQ(twice, once) << ExecutionJSON(r);
  }
}

// Everything the reader accepts is written and read back as the same record.
TEST(RoundTripTest, AcceptedInputsSurviveSerialize) {
  const std::string inputs[] = {
      R"({"Cmd":"\ud83d\ud83d\ude00\udc00","CombinedOut":"\u0000\u2028<>&","ExitCode":1})",
      "{\"Cmd\":\"\xff\xfe\xc0\xaf\xed\xb0\x80\",\"CombinedOut\":\"\x7f\xe2\x82\",\"ExitCode\":0}",
      R"({"cmd":"x","CMD":"y","ExitCode":-0,"extra":[{"Cmd":"z"}],"combinedOUT":""})",
  };
  for (const auto& in : inputs) {
    Execution first, second;
    ASSERT_EQ(Parse(in, first), std::nullopt) << in;
    ASSERT_EQ(Parse(ExecutionJSON(first), second), std::nullopt) << in;
    EXPECT_EQ(second, first) << in;
  }
}

}  // namespace
}  // namespace brimlet
