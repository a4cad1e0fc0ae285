/*
 * Checks how a JSON text becomes an Execution, through the eager reader and through the lazy one.
 * The two main tables pair a text with the record it gives or the exact fault it causes, and the
 * loop under each table feeds its rows to both readers. ParseLazily completes a lazy reading by
 * decoding the output literal, so that the result can be held against the same expectation. A
 * further test compares the readers with each other instead of with a table, and the last ones
 * call the reading functions directly to fix what they return.
 */
#include "json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "record_testutil.h"

namespace brimlet {
namespace {

using namespace std::string_literals;

// n replacement characters U+FFFD.
std::string Fffd(int n) {
  // U+FFFD takes three bytes in UTF-8, so Fffd(7) is 21 bytes long. The readers must give one such
  // character for each bad byte, not one for each bad sequence: C0 80, ED A0 80 and E2 82 in the
  // Accepts table come to 2 + 3 + 2 = 7.
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xef\xbf\xbd";
  return s;
}

// Joins n copies of piece; an n of zero or less gives an empty string. It serves for nesting as
// well as for length: 10001 copies of the five bytes {"a": open 10001 objects, one inside the
// other, and close none.
std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// The lazy reading of a text: its verdict, and the record once its output
// literal is decoded.
std::optional<std::string> ParseLazily(std::string_view payload, Execution& e) {
  // Cleared before the reading, so that a fault leaves an empty record whatever the caller passed
  // in. LazyReadingMatchesTheEagerOne needs this where it compares the records of a text that both
  // readers refuse.
  e = Execution{};
  Expected<LazyExecution> read = ParseExecutionLazily(payload);
  if (!read) return read.error().message;
  // The literal is still escaped and points into payload, so it has to be decoded while the
  // payload's bytes are alive.
  Expected<std::string> out = DecodeStringLiteral(read->CombinedOutLiteral);
  // The prefix keeps this case apart from a fault of the reader itself. A lazy reader that let a
  // bad literal through would otherwise report the expected message here, one step late, and the
  // tests would not notice.
  if (!out) return "the output literal did not decode: " + out.error().message;
  e = Rec(read->Cmd, *out, read->ExitCode);
  return std::nullopt;
}

TEST(ParseTest, Accepts) {
  // The wanted record is complete: a member that the text does not name is expected as "" or 0.
  struct Case {
    std::string in;
    Execution want;
  };
  // The object around the skipped member counts as a level too, so 9999 arrays inside it reach a
  // depth of exactly 10000, the deepest that is accepted. One more array would turn the case into
  // a max depth fault.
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
    // Without the added fields, most rows would fail for a missing field: "{}" alone is refused
    // for lack of Cmd. The additions do not hide a row's own members, because the later of two
    // duplicates wins, so {"ExitCode":-1} still reads as -1.
    const std::string in = WithAllFields(c.in);
    // Filled with values that no row expects, so that a field the reader forgot to set shows up as
    // "junk" or 99.
    Execution got = Rec("junk", "junk", 99);
    EXPECT_EQ(Parse(in, got), std::nullopt) << "case " << i << ": " << c.in;
    EXPECT_EQ(got, c.want) << "case " << i << ": " << c.in;
    Execution lazy;
    // The same expectation holds for the lazy reader, so a new row in the table covers both.
    EXPECT_EQ(ParseLazily(in, lazy), std::nullopt) << "case " << i << ": " << c.in;
    EXPECT_EQ(lazy, c.want) << "case " << i << ": " << c.in;
  }
}

TEST(ParseTest, Rejects) {
  // The text and the whole fault message, which is compared letter for letter, so a change of
  // wording in the reader has to be made here as well.
  struct Case {
    std::string in, want;
  };
  // The fault of a text that stops where more is needed, be it inside a token or between two. It
  // also stands for 10000 unclosed objects: that depth is still allowed, so the missing end is the
  // first thing wrong.
  const std::string eof = "unexpected end of JSON input";
  // These texts are read as they stand, without added fields, so a row may have several faults and
  // its message shows which one wins. A syntax error comes before a wrong kind, even when it
  // stands later in the text, and a wrong kind comes before a missing field: {"ExitCode":1.0} also
  // lacks Cmd, yet the number is reported. Of several missing fields Cmd is named first, as "{}"
  // shows.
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
    // Not empty at the start, so that the check below can tell a cleared record from an untouched
    // one.
    Execution got = Rec("junk", "", 1);
    // The text is cut to 80 characters in the failure message because some rows hold up to 100000
    // brackets.
    EXPECT_EQ(Parse(c.in, got), c.want) << "case " << i << ": " << c.in.substr(0, 80);
    // A fault must leave nothing half read: in {"Cmd":"a" "b"} the value "a" is complete before
    // the error is met, but it may not appear in the record.
    EXPECT_EQ(got, Execution{}) << "case " << i;
    Execution lazy;
    EXPECT_EQ(ParseLazily(c.in, lazy), c.want) << "case " << i << ": " << c.in.substr(0, 80);
  }
}

// Every text is read alike eagerly and lazily: the same fault, or the same
// record once the output is decoded.
TEST(ParseTest, LazyReadingMatchesTheEagerOne) {
  const std::string esc = R"(\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\u0000\u003c\u2028\ufffd)";
  // No results are listed, since the eager reading of each text is the expectation for the lazy
  // one. The row with 40 repetitions gives a long literal, 40 * (58 + 11) = 2760 bytes, with
  // escapes and plain runs taking turns.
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
      // Either both give no fault or both give the same message. Each reader fills its own record,
      // so the order in which the two arguments are evaluated does not matter.
      EXPECT_EQ(ParseLazily(in, lazy), Parse(in, eager)) << in;
      // Compared after a fault too, where both records have to be empty.
      EXPECT_EQ(lazy, eager) << in;
    }
  }
  // Agreement proves little if both readers make the same mistake, so the text with the escapes is
  // also checked against its decoded bytes.
  Execution e;
  EXPECT_EQ(ParseLazily(WithAllFields(R"({"CombinedOut":")" + esc + R"("})"), e), std::nullopt);
  // The s suffix is needed because the expected text holds a NUL, at which a plain C string would
  // end.
  EXPECT_EQ(e.CombinedOut, "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\0<\xe2\x80\xa8\xef\xbf\xbd"s);
}

// The literal is a view of the payload, quotation marks included.
TEST(ParseTest, LazyOutputIsTheLiteralInThePayload) {
  // The output is given twice with another member between, so the view has to move on to the later
  // literal.
  const std::string text = R"({"CombinedOut":"x","Cmd":"c","CombinedOut":"a\nb","ExitCode":4})";
  Expected<LazyExecution> read = ParseExecutionLazily(text);
  // Stops the test before a failed reading is dereferenced below.
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->Cmd, "c");
  EXPECT_EQ(read->ExitCode, 4);
  // Still six characters, with the backslash and the n apart: nothing has been decoded yet.
  EXPECT_EQ(read->CombinedOutLiteral, R"("a\nb")");
  // Comparing addresses shows that the literal is no copy, which equal text alone would not. The
  // search finds the backslash of the escape at offset 45 and goes back to the nearest quotation
  // mark, the opening one at offset 43.
  EXPECT_EQ(read->CombinedOutLiteral.data(), text.data() + text.rfind('"', text.find("\\n")));
  // An empty view is accepted and gives an empty output, although it has no quotation marks; the
  // next test shows that other text without them is refused.
  EXPECT_EQ(DecodeStringLiteral("").value(), "");
}

TEST(ParseTest, DecodeRefusesWhatIsNotOneLiteral) {
  // In turn: a bad escape, no closing quotation mark, a byte after the closing one, and no opening
  // one. The messages are those the readers use for a whole text.
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\x")", "invalid character 'x' in string escape code"},
      {R"("a)", "unexpected end of JSON input"},
      {R"("a"b)", "invalid character 'b' after top-level value"},
      {"a", "invalid character 'a' looking for beginning of value"},
  };
  for (const auto& [literal, fault] : cases) {
    Expected<std::string> got = DecodeStringLiteral(literal);
    // An assertion rather than an expectation, as error() below may only be asked for after a
    // failure.
    ASSERT_FALSE(got.has_value()) << literal;
    EXPECT_EQ(got.error().message, fault);
  }
}

TEST(ParseTest, ReturnsTheRecordOrTheFault) {
  const Expected<Execution> e = ParseExecution(R"({"Cmd":"ls ","CombinedOut":"x","ExitCode":2})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Rec("ls ", "x", 2));
  // Two different ways to fail: this text is valid JSON of the wrong kind, while the empty one
  // below ends before any value begins.
  const Expected<Execution> array = ParseExecution("[]");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().message, "cannot unmarshal array into value of type Execution");
  const Expected<Execution> empty = ParseExecution("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "unexpected end of JSON input");
}

}  // namespace
}  // namespace brimlet
