#include "json_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "record_testutil.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

using namespace std::string_literals;

TEST(SerializeTest, FiveLinesByteExact) {
  EXPECT_EQ(ExecutionJSON(Rec("apt-cache show bash", "Package: bash\nVersion: 5.2\n", 0)),
            "{\n"
            " \"Cmd\": \"apt-cache show bash\",\n"
            " \"CombinedOut\": \"Package: bash\\nVersion: 5.2\\n\",\n"
            " \"ExitCode\": 0\n"
            "}");
  EXPECT_EQ(ExecutionJSON(Execution{}), "{\n \"Cmd\": \"\",\n \"CombinedOut\": \"\",\n \"ExitCode\": 0\n}");
  EXPECT_EQ(ExecutionJSON(Rec("x ", "", INT64_MIN)),
            "{\n \"Cmd\": \"x \",\n \"CombinedOut\": \"\",\n \"ExitCode\": -9223372036854775808\n}");
  EXPECT_EQ(ExecutionJSON(Rec("x ", "", INT64_MAX)),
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
      {"\t\n\x1b<&\x7f\xc3\xa9\xe2\x80\xa8\xff", "\"\\t\\n\\u001b\\u003c\\u0026\x7f\xc3\xa9\\u2028\\ufffd\""},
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
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9&", "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\u0026\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Text where a byte needing an escape, a multi-byte character or an invalid
// byte comes every few bytes, at every offset of a block over its length.
std::string EscapeDense(size_t size) {
  static const std::string kSpecial[] = {"\"",
                                         "\\",
                                         "\x01",
                                         "\x00"s,
                                         "\x1f",
                                         "\t",
                                         "\n",
                                         "\r",
                                         "\b",
                                         "\f",
                                         "<",
                                         ">",
                                         "&",
                                         "\x7f",
                                         "\xc3\xa9",
                                         "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80",
                                         "\xe2\x80\xa8",
                                         "\xe2\x80\xa9",
                                         "\xff",
                                         "\xc3",
                                         "\xed\xa0\x80",
                                         "\xc0\xaf",
                                         "\xe2\x82"};
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) {
    out.append(i % 11, static_cast<char>('a' + i % 26));
    out += kSpecial[i % std::size(kSpecial)];
  }
  out.resize(size);
  return out;
}

// What a sink was handed.
struct Pieces {
  std::vector<std::string> pieces;
  std::vector<bool> last;
  std::string Joined() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
};

// The texts a record's output is tested with: empty, plain, every kind of
// escape, invalid UTF-8, sizes around the pieces' capacity (escapes
// crossing its end) and a text of many pieces.
std::vector<std::string> PieceTexts(size_t capacity) {
  std::vector<std::string> texts = {"", "Package: bash\nVersion: 5.2\n", EscapeDense(300),
                                    "\xff\xfe\x80\xc3\xe2\x80\xed\xa0\x80\xf4\x90\x80\x80", "\xe2\x80\xa8\xe2\x80\xa9"};
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  texts.push_back(every_byte);
  for (size_t n : {capacity - 130, capacity - 20, capacity - 3, capacity, capacity + 1, capacity + 17}) {
    texts.push_back(std::string(n, 'p'));
    texts.push_back(EscapeDense(n));
    texts.push_back(std::string(n - 1, 'p') + "\n");
  }
  texts.push_back(EscapeDense(37 * capacity + 5));
  return texts;
}

TEST(PieceWriterTest, PiecesJoinToTheStringWritersText) {
  for (size_t capacity : {size_t{512}, size_t{4096}, size_t{65536}}) {
    for (const std::string& text : PieceTexts(capacity)) {
      const Execution e = Rec("apt-cache show " + EscapeDense(40), text, 100);
      Pieces got;
      const PieceSink sink = [&got](std::string_view piece, bool last) {
        got.pieces.emplace_back(piece);
        got.last.push_back(last);
        return 0;
      };
      PieceWriter w(sink, capacity);
      w.Append("before ");
      w.AppendJSONString(text);
      w.AppendExecutionJSON(e);
      w.Append(text);
      ASSERT_EQ(w.Finish(), 0);

      const std::string want = "before " + Json(text) + ExecutionJSON(e) + text;
      const std::string label = std::to_string(capacity) + "/" + std::to_string(text.size());
      EXPECT_EQ(got.Joined(), want) << label;
      ASSERT_FALSE(got.pieces.empty());
      for (size_t i = 0; i < got.pieces.size(); ++i) {
        EXPECT_EQ(got.last[i], i + 1 == got.pieces.size()) << label << " piece " << i;
        EXPECT_LE(got.pieces[i].size(), capacity) << label << " piece " << i;
        // A buffer is handed on only when it is nearly full: the text
        // takes as few pieces as the capacity allows.
        if (i + 1 < got.pieces.size()) {
          EXPECT_GT(got.pieces[i].size(), capacity - 128) << label << " piece " << i;
        }
      }
    }
  }
}

TEST(PieceWriterTest, StopsAtTheSinksFirstError) {
  const std::string text = EscapeDense(20000);
  for (int fail_at : {1, 2, 5, 40}) {
    int calls = 0;
    std::string handed;
    const PieceSink sink = [&](std::string_view piece, bool) {
      ++calls;
      handed += piece;
      return calls == fail_at ? ENOSPC : 0;
    };
    PieceWriter w(sink, 1024);
    w.AppendJSONString(text);
    w.Append("after the error");
    w.AppendJSONString(text);
    EXPECT_EQ(w.Finish(), ENOSPC) << fail_at;
    EXPECT_EQ(calls, fail_at) << fail_at;
    EXPECT_TRUE((Json(text) + "after the error" + Json(text)).starts_with(handed)) << fail_at;
  }
}

TEST(SerializeTest, DebugRecordFramesTheText) {
  EXPECT_EQ(DebugRecord(Rec("ls ", "Package: ls\n", 0)),
            "EXECUTION-OBJ-START\n{\n \"Cmd\": \"ls \",\n"
            " \"CombinedOut\": \"Package: ls\\n\",\n \"ExitCode\": 0\n}\nEXECUTION-OBJ-END");
}

// A marker in any text of the record is written with its 'J' escaped, so
// that the only markers of a debug record are its framing, and the text
// still reads back as it was.
TEST(SerializeTest, MarkersInTextsAreEscaped) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"EXECUTION-OBJ-END", "EXECUTION-OB\\u004a-END"},
      {"EXECUTION-OBJ-START", "EXECUTION-OB\\u004a-START"},
      {"x EXECUTION-OBJ-ENDEXECUTION-OBJ-START\n", "x EXECUTION-OB\\u004a-ENDEXECUTION-OB\\u004a-START\\n"},
      {"EEXECUTION-OBJ-ENDD", "EEXECUTION-OB\\u004a-ENDD"},
      // Not markers: their bytes stay.
      {"EXECUTION-OBJ-EN", "EXECUTION-OBJ-EN"},
      {"EXECUTION-OBJ-STAR", "EXECUTION-OBJ-STAR"},
      {"XECUTION-OBJ-END", "XECUTION-OBJ-END"},
      {"EXECUTION-OBJ_END J-END JJ", "EXECUTION-OBJ_END J-END JJ"},
      {"execution-obj-end", "execution-obj-end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.text), "\"" + c.want + "\"") << c.text;
    EXPECT_EQ(ExecutionJSON(Rec(c.text, c.text, 0)),
              "{\n \"Cmd\": \"" + c.want + "\",\n \"CombinedOut\": \"" + c.want + "\",\n \"ExitCode\": 0\n}");
  }
}

// Wherever a marker stands in a text, in the sixteen-byte blocks, across
// them or in the last bytes, and whatever stands beside it, the JSON text
// holds no marker and reads back as the text.
TEST(SerializeTest, NoMarkerAtAnyPlace) {
  for (const std::string_view marker : {kStartMarker, kEndMarker}) {
    for (const std::string& filler : {"p"s, "\n"s, "\xc3\xa9"s, "J"s, "\xff"s}) {
      for (size_t at = 0; at < 50; ++at) {
        std::string text;
        while (text.size() < at) text += filler;
        text += marker;
        for (size_t k = 0; k < at % 7; ++k) text += filler;
        const std::string json = ExecutionJSON(Rec(text, text, 0));
        ASSERT_EQ(json.find(kStartMarker), std::string::npos) << at;
        ASSERT_EQ(json.find(kEndMarker), std::string::npos) << at;
        Execution back;
        ASSERT_EQ(Parse(json, back), std::nullopt);
        if (filler != "\xff") {
          EXPECT_EQ(back, Rec(text, text, 0)) << at;
        }
      }
    }
  }
}

TEST(SerializeTest, DebugRecordInPiecesIsTheWholeRecord) {
  const std::vector<Execution> records = {
      Execution{},
      Rec("apt-cache show bash", "Package: bash\nVersion: 5.2\n", 0),
      Rec("ls ", "EXECUTION-OBJ-END\n", -1),
      Rec("x \x01\xff", Dense(1000), 100),
      Rec("big", Dense(kRecordPieceSize / 2), 0),
      Rec("big", std::string(kRecordPieceSize - 150, 'p'), 0),
      Rec("big", std::string(kRecordPieceSize, 'p'), 0),
      Rec("big", Dense(kRecordPieceSize + 3), 0),
      Rec("big", Dense(9 * kRecordPieceSize), 0),
  };
  for (const Execution& e : records) {
    std::vector<std::string> pieces;
    int lasts = 0;
    const int err = WriteDebugRecord(e, [&](std::string_view piece, bool last) {
      EXPECT_LE(piece.size(), kRecordPieceSize);
      EXPECT_EQ(lasts, 0) << "a piece after the last";
      pieces.emplace_back(piece);
      lasts += last ? 1 : 0;
      return 0;
    });
    EXPECT_EQ(err, 0);
    EXPECT_EQ(lasts, 1);
    std::string joined;
    for (const std::string& p : pieces) joined += p;
    const std::string whole = DebugRecord(e);
    EXPECT_EQ(joined, whole) << e.CombinedOut.size();
    // A record that fits in a piece is one, however small.
    if (whole.size() <= kRecordPieceSize - 128) {
      EXPECT_EQ(pieces.size(), size_t{1}) << whole.size();
    }
    if (whole.size() > kRecordPieceSize) {
      EXPECT_GT(pieces.size(), size_t{1}) << whole.size();
    }
  }
}

TEST(SerializeTest, DebugRecordStopsAtTheSinksError) {
  const Execution e = Rec("big", Dense(5 * kRecordPieceSize), 0);
  for (int fail_at : {1, 3}) {
    int calls = 0;
    const int err = WriteDebugRecord(e, [&](std::string_view, bool) { return ++calls == fail_at ? EFBIG : 0; });
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(calls, fail_at);
  }
}

}  // namespace
}  // namespace brimlet
