// The block paths of the JSON writer and reader against a byte-by-byte reading.
#include "json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_literal.h"
#include "json_literal_internal.h"
#include "record_testutil.h"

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
