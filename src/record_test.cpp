#include "record.h"

#include "json_read.h"
#include "json_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace brimlet {

// Readable failure output for records.
void PrintTo(const Execution& e, std::ostream* os) {
  *os << "{Cmd=" << ::testing::PrintToString(e.Cmd)
      << " CombinedOut=" << ::testing::PrintToString(e.CombinedOut) << " ExitCode=" << e.ExitCode
      << "}";
}

namespace {

using namespace std::string_literals;

std::string Json(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

Execution Rec(std::string cmd, std::string out, int64_t code) {
  Execution e;
  e.Cmd = std::move(cmd);
  e.CombinedOut = std::move(out);
  e.ExitCode = code;
  return e;
}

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

// ---------------------------------------------------------------------------
// Command line and failure message

TEST(CmdLineTest, JoinsNameAndArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"apt-cache",
       {"--quiet=0", "--no-all-versions", "show", "bash"},
       "apt-cache --quiet=0 --no-all-versions show bash"},
      {"ls", {}, "ls "},
      {"a", {""}, "a "},
      {"a", {"", "b"}, "a  b"},
      {"bash", {"-c", "x | y"}, "bash -c x | y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CmdLine(c.name, c.args), c.want) << c.name;
}

TEST(ErrorTest, NoneOnSuccessOtherwiseTheFormat) {
  EXPECT_EQ(Rec("apt-cache show x", "E: No packages found\n", 0).Error(), std::nullopt);
  EXPECT_EQ(Rec("apt-cache show x", "E: gone\n", 100).Error(),
            "Error encountered running apt-cache show x\nExited with status code 100; "
            "see combined std[out,err] below:\nE: gone\n");
  EXPECT_EQ(Rec("false ", "a\0b%d"s, -1).Error(),
            "Error encountered running false \nExited with status code -1; "
            "see combined std[out,err] below:\na\0b%d"s);
}

// ---------------------------------------------------------------------------
// Writing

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

TEST(SerializeTest, DebugRecordFramesTheText) {
  EXPECT_EQ(DebugRecord(Rec("ls ", "EXECUTION-OBJ-END\n", 0)),
            "EXECUTION-OBJ-START\n{\n \"Cmd\": \"ls \",\n"
            " \"CombinedOut\": \"EXECUTION-OBJ-END\\n\",\n \"ExitCode\": 0\n}\nEXECUTION-OBJ-END");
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

// ---------------------------------------------------------------------------
// Reading

// The fault, or none with the record read into e; a refused text leaves e empty.
std::optional<std::string> Parse(std::string_view payload, Execution& e) {
  Expected<Execution> read = ParseExecution(payload);
  e = read ? std::move(*read) : Execution{};
  if (!read) return read.error().message;
  return std::nullopt;
}

TEST(ParseTest, Accepts) {
  struct Case {
    std::string in;
    Execution want;
  };
  const std::string deep9999 = std::string(9999, '[') + std::string(9999, ']');
  const Case cases[] = {
      {"{}", {}},
      {"null", {}},
      {" \r\n\tnull\n", {}},
      {"{\n \"Cmd\": \"c \",\n \"CombinedOut\": \"o\\n\",\n \"ExitCode\": 3\n}",
       Rec("c ", "o\n", 3)},
      // member order, extra members, compact layout
      {R"({"ExitCode":3,"CombinedOut":"o","Cmd":"c"})", Rec("c", "o", 3)},
      {R"({"Extra":{"a":[1,-2.5e+3,{"b":null}],"c":"\u0041"},"Cmd":"c","T":true,"F":false})",
       Rec("c", "", 0)},
      {R"({"Other":[1],"Cmd ":5,"Exit_Code":"x","CombinedOut":"o"})", Rec("", "o", 0)},
      // key case and escaped keys
      {R"({"cmd":"c","COMBINEDOUT":"o","exitcode":7})", Rec("c", "o", 7)},
      {R"({"\u0043md":"c","Exit\u0063ode":1})", Rec("c", "", 1)},
      {"{\"Ex\xc4\xb1tCode\":1}", {}},  // dotless i is not i
      // later duplicates win, exact or not
      {R"({"cmd":"b","Cmd":"a","ExitCode":1,"EXITCODE":2})", Rec("a", "", 2)},
      // null leaves a field as it was
      {R"({"Cmd":"c","Cmd":null,"ExitCode":5,"ExitCode":null,"CombinedOut":null})",
       Rec("c", "", 5)},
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
    Execution got = Rec("junk", "junk", 99);
    EXPECT_EQ(Parse(c.in, got), std::nullopt) << "case " << i << ": " << c.in;
    EXPECT_EQ(got, c.want) << "case " << i << ": " << c.in;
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
      // fields of the wrong kind
      {R"({"ExitCode":1.0})",
       "cannot unmarshal number 1.0 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":1e2})",
       "cannot unmarshal number 1e2 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":99999999999999999999})",
       "cannot unmarshal number 99999999999999999999 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":-9223372036854775809})",
       "cannot unmarshal number -9223372036854775809 into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":"5"})",
       "cannot unmarshal string into field Execution.ExitCode of type int64"},
      {R"({"exitcode":true})", "cannot unmarshal bool into field Execution.ExitCode of type int64"},
      {R"({"ExitCode":[]})", "cannot unmarshal array into field Execution.ExitCode of type int64"},
      {R"({"Cmd":5})", "cannot unmarshal number 5 into field Execution.Cmd of type string"},
      {R"({"CombinedOut":{"a":1}})",
       "cannot unmarshal object into field Execution.CombinedOut of type string"},
      {R"({"CombinedOut":false})",
       "cannot unmarshal bool into field Execution.CombinedOut of type string"},
      // the first wrong kind in the text is reported
      {R"({"ExitCode":"5","Cmd":5})",
       "cannot unmarshal string into field Execution.ExitCode of type int64"},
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
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
      {Repeat("{\"a\":", 10001), "invalid character '{' exceeded max depth"},
      {Repeat("{\"a\":", 10000), eof},
      {std::string(10000, '[') + std::string(10000, ']'),
       "cannot unmarshal array into value of type Execution"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Execution got = Rec("junk", "", 1);
    EXPECT_EQ(Parse(c.in, got), c.want) << "case " << i << ": " << c.in.substr(0, 80);
    EXPECT_EQ(got, Execution{}) << "case " << i;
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

// ---------------------------------------------------------------------------
// Round trips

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
    ASSERT_EQ(Parse(r.Serialize(), back), std::nullopt) << i;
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
    ASSERT_EQ(Parse(r.Serialize(), once), std::nullopt) << r.Serialize();
    if (!with_bad) {
      EXPECT_EQ(once, r);
    }
    EXPECT_EQ(once.ExitCode, r.ExitCode);
    ASSERT_EQ(Parse(once.Serialize(), twice), std::nullopt);
    EXPECT_EQ(twice, once) << r.Serialize();
  }
}

// Everything the reader accepts is written and read back as the same record.
TEST(RoundTripTest, AcceptedInputsSurviveSerialize) {
  const std::string inputs[] = {
      R"({"Cmd":"\ud83d\ud83d\ude00\udc00","CombinedOut":"\u0000\u2028<>&"})",
      "{\"Cmd\":\"\xff\xfe\xc0\xaf\xed\xb0\x80\",\"CombinedOut\":\"\x7f\xe2\x82\"}",
      R"({"cmd":"x","CMD":"y","ExitCode":-0,"extra":[{"Cmd":"z"}]})",
  };
  for (const auto& in : inputs) {
    Execution first, second;
    ASSERT_EQ(Parse(in, first), std::nullopt) << in;
    ASSERT_EQ(Parse(first.Serialize(), second), std::nullopt) << in;
    EXPECT_EQ(second, first) << in;
  }
}


// ---------------------------------------------------------------------------
// The block paths against a byte-by-byte reading
//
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
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\b': o += "\\b"; break;
      case '\t': o += "\\t"; break;
      case '\n': o += "\\n"; break;
      case '\f': o += "\\f"; break;
      case '\r': o += "\\r"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char* hex = "0123456789abcdef";
          o += "\\u00";
          o += hex[c >> 4];
          o += hex[c & 0xF];
        } else {
          o += static_cast<char>(c);
        }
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
      "\"", "\\", "<", ">", "&", "\n", "\x1f", "\x7f", "\0"s, "\xc3\xa9", "\xe2\x82\xac",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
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
  if (Parse("{\"Cmd\":" + literal + "}", e)) return std::nullopt;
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
  const std::string escapes[] = {
      R"(\n)",       R"(\")",       R"(\\)",           R"(\/)",           R"(\b)",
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

// The references themselves, on cases worked out by hand.
TEST(BlockPathTest, ReferencesOnKnownCases) {
  EXPECT_EQ(RefJson("a\"<\xe2\x80\xa8\xff\xc3\xa9"), "\"a\\\"\\u003c\\u2028\\ufffd\xc3\xa9\"");
  EXPECT_EQ(RefDecode(R"("a\u00e9\ud83d\ude00\ud800b")"), "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd" "b");
  EXPECT_EQ(RefDecode("\"\xc0\xaf\""), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(RefDecode("\"a\x01\""), std::nullopt);
  EXPECT_EQ(RefDecode(R"("\u12")"), std::nullopt);
  EXPECT_EQ(RefDecode("\"abc"), std::nullopt);
}

}  // namespace
}  // namespace brimlet
